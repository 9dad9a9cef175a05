/*
 * Tests key names byte by byte and forms a key's two file paths; the forming doesn't test the
 * name, so "/" must be refused before it.
 */
#include "cofferbox/keyname.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "cofferbox/host.h"
#include "cofferbox/log.h"

bool cf_key_name_ok(const char *name, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        if (name[i] == '/' || name[i] == '\'')
            return false;
    return true;
}

bool cf::key_name_creatable(const char *name, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        // Unsigned, since where char is signed the bytes from 0x80 up would be negative and be
        // refused as control bytes.
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    // The length is tested first, so that nothing before a shorter name is read; ".pub" alone is
    // refused too.
    return !(len >= 4 && memcmp(name + len - 4, ".pub", 4) == 0);
}

int cf_privkey_paths(const char *name, cf::unique_cstr *privkey_path, cf::unique_cstr *pubkey_path)
{
    const size_t n = strlen(name);
    cf::unique_cstr priv(static_cast<char *>(cf::sys::malloc(cf::privkey_path_size(n))));
    // Kept because the second allocation may overwrite errno.
    const int priv_errno = errno;
    cf::unique_cstr pub(static_cast<char *>(cf::sys::malloc(cf::pubkey_path_size(n))));
    if (!priv || !pub) {
        CF_ERR("Memory allocation failed (%s).", strerror(priv ? errno : priv_errno));
        return SR_ERR_NOMEM;
    }
    snprintf(priv.get(), cf::privkey_path_size(n), "%s/%s.pem", cf::key_dir, name);
    snprintf(pub.get(), cf::pubkey_path_size(n), "%s/%s.pub.pem", cf::key_dir, name);
    *privkey_path = std::move(priv);
    *pubkey_path = std::move(pub);
    return SR_ERR_OK;
}
