// The recovery at the start: what a crash left in the key directory is put
// right before any action runs. Each replacement whose commit record is
// there is finished or undone, as its files show; then the staging files
// and spare keys left behind are removed. It acts only on files it can
// trust: regular files of this process's user, one link, of mode 0600,
// opened without following a symbolic link or waiting for a writer.
#pragma once

// Puts the key directory right after a crash: finishes or undoes every
// replacement whose commit record is there, then removes the staging files
// left behind. Failures are logged; a record that could not be finished
// stays, with the staging files, for the next start. Only to be called with
// the key directory's lock held (cf::key_dir_start, cf::key_store_ready).
void cf_key_dir_recover();
