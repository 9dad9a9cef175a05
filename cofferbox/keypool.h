// The pool of spare keys: private keys that the key tool makes ahead of
// need, in the background, with the arguments that a generation would use,
// so that a generation of a pooled length takes one instead of holding the
// host's callback thread for the whole key tool run. The length of a spare
// made without a length argument is read from its key once it is made, so
// that a generation that asks for that length by number takes it too.
//
// The setting (COFFERBOX_KEY_POOL, fixed by the build) lists lengths and how
// many spares of each: "<length>:<count>" separated by ";", the length a
// number of bits or "default" for a generation without key-length (the key
// tool's own default length, no length argument). Empty: no pool, and a
// generation is exactly what it is without one.
//
// Spares live in the key directory under hidden names of mode 0600
// (cf::create_spare), are never served or registered, and never outlive the
// process that made them: the start's recovery removes any it finds and the
// stop removes its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cofferbox/keytool.h"
#include "cofferbox/ownfiles.h"
#include "cofferbox/stage.h"

#ifndef COFFERBOX_KEY_POOL
#error "COFFERBOX_KEY_POOL must be set by the build"
#endif

namespace cf {

// One entry of the setting.
struct pool_entry {
    uint32_t bits = 0; // 0: "default", the generation without a length
    unsigned count = 0;
};

// Limits of the setting: lengths the key tool can make (OpenSSL refuses
// fewer than 512 bits; a generation is refused beyond 16384), a few spares.
constexpr uint32_t pool_min_bits = 512;
constexpr uint32_t pool_max_bits = 16384;
constexpr unsigned pool_max_count = 8;
constexpr size_t pool_max_entries = 8;

struct pool_setting {
    pool_entry entries[pool_max_entries] = {};
    size_t size = 0;
    bool valid = true;

    constexpr unsigned spares() const
    {
        unsigned n = 0;
        for (size_t i = 0; i < size; ++i)
            n += entries[i].count;
        return n;
    }
};

// Reads a setting; `valid` is false for anything but entries as above, each
// length at most once, within the limits.
constexpr pool_setting parse_pool_setting(const char *text)
{
    pool_setting s;
    const auto fail = [&s] {
        s.valid = false;
        return s;
    };
    // A number of at most 5 digits (16384 has 5); false when none is there.
    const auto number = [](const char *&p, uint32_t *value) {
        uint32_t v = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            if (++digits > 5)
                return false;
            else
                v = v * 10 + static_cast<uint32_t>(*p - '0');
        *value = v;
        return digits > 0;
    };
    const char *p = text;
    if (*p == '\0')
        return s;
    for (;;) {
        if (s.size == pool_max_entries)
            return fail();
        pool_entry e;
        const char def[] = "default";
        size_t n = 0;
        while (n < sizeof def - 1 && p[n] == def[n])
            ++n;
        if (n == sizeof def - 1) {
            p += n;
        } else if (!number(p, &e.bits) || e.bits < pool_min_bits || e.bits > pool_max_bits) {
            return fail();
        }
        uint32_t count = 0;
        if (*p++ != ':' || !number(p, &count) || count < 1 || count > pool_max_count)
            return fail();
        e.count = count;
        for (size_t i = 0; i < s.size; ++i)
            if (s.entries[i].bits == e.bits)
                return fail();
        s.entries[s.size++] = e;
        if (*p == '\0')
            return s;
        if (*p++ != ';')
            return fail();
    }
}

constexpr pool_setting key_pool_setting = parse_pool_setting(COFFERBOX_KEY_POOL);
static_assert(key_pool_setting.valid,
              "COFFERBOX_KEY_POOL must be empty or entries \"<bits>|default:<count>\" separated by "
              "\";\", bits 512 to 16384, count 1 to 8, each length once, at most 8 entries");
constexpr unsigned key_pool_spares = key_pool_setting.spares();

// How long a refill waits after a failure: 1 s, doubling with each failure
// in a row, at most 5 min.
constexpr int pool_retry_first_ms = 1000;
constexpr int pool_retry_max_ms = 5 * 60 * 1000;

// The start's part, with the key directory's lock held and after the
// recovery (which has removed the spares of earlier processes): starts the
// pool's thread, which fills the pool, one refill at a time. Nothing when
// the pool is running already or there is none.
void key_pool_start();

// The stop's part, before the lock goes: no spare is handed out any more,
// a running refill is killed (SIGKILL: it is worth nothing now) and the
// pool's thread ends as soon as the tool has; every spare file and the
// file of the refill are removed. The stop waits for no key generation.
void key_pool_stop();

// The place of a spare that a generation took: the pool makes a new spare
// for it once the claim goes, at the end of the action, so that the refill
// takes nothing from the action's own key tool run and disk writes.
class spare_claim {
  public:
    spare_claim() noexcept = default;
    ~spare_claim();
    spare_claim(const spare_claim &) = delete;
    spare_claim &operator=(const spare_claim &) = delete;

  private:
    friend bool key_pool_take(bool, uint32_t, const char *, const char *, const char *, key_stage *,
                              spare_claim *);
    int slot_ = -1;
    unsigned epoch_ = 0;
};

// For a generation that has made its stage (cf::key_stage::create) for the
// key files `key_privkey_path` and `key_pubkey_path`: takes a spare for the
// generation's argument (`with_length` and `bits`) into the stage's private
// staging file and derives its public key into the public one
// (cf::key_stage::derive, nothing logged). Without a length, the spare is
// one made without a length; with a length (never 0), one made with that
// number or, when there is none, one made without a length whose key has
// that many bits.
// True when the stage then holds the new pair: the key tool's generation
// run is saved. False when there is no such spare or it could not be used
// (the stage may hold its remains; the generation's own runs overwrite
// them). A spare taken, used or not, is refilled when `claim` goes. No spare
// is ever taken twice.
bool key_pool_take(bool with_length, uint32_t bits, const char *name, const char *key_privkey_path,
                   const char *key_pubkey_path, key_stage *stage, spare_claim *claim);

// How many spares that key_pool_take() could take for that argument are
// ready now: 0 without a pool or before its start.
unsigned key_pool_ready(bool with_length, uint32_t bits);

} // namespace cf
