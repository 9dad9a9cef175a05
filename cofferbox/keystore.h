// The key store, as the actions, the frame and the pool use it: key names
// and paths (cofferbox/keyname.h), key tool runs (cofferbox/keytool.h), the
// key directory's rule and lock (cofferbox/keydir.h), the recovery
// (cofferbox/recovery.h) and the stage of a new pair with its replacement
// (cofferbox/stage.h, cofferbox/replace.h).
#pragma once

#include "cofferbox/keydir.h"
#include "cofferbox/keyname.h"
#include "cofferbox/keytool.h"
#include "cofferbox/ownfiles.h"
#include "cofferbox/recovery.h"
#include "cofferbox/stage.h"
