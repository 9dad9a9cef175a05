// Key lengths beyond what OpenSSL can use are refused before anything is
// allocated or run: the key tool would otherwise hold the host's thread for
// hours making a key that no public-key operation accepts.
#include <gmock/gmock.h>

#include "cofferbox/cofferbox.h"
#include "action_input.h"
#include "keys_helpers.h"

using ::testing::ElementsAre;

namespace {

class KeyLength : public cftest::PluginTest {};

TEST_F(KeyLength, BeyondOpenSslsLimitIsRefused)
{
    const keytest::pair_state old = keytest::put_old_pair("k1");
    for (const uint32_t length : {16385u, 100000u, 4294967295u}) {
        SCOPED_TRACE(length);
        testsys::reset();
        cftest::set_levels(1, 0);
        cf_plugin_ctx ctx{nullptr, fakehost::session()};
        EXPECT_EQ(cftest::call_action(
                      cf_privkey_gen_cb, "",
                      {cftest::name("k1"), cftest::algorithm("rsa"), cftest::key_length(length)},
                      &ctx),
                  SR_ERR_UNSUPPORTED);
        EXPECT_THAT(testsys::stderr_lines(),
                    ElementsAre("[ERR] Key length " + std::to_string(length) +
                                " not supported (at most 16384 bits)."));
        EXPECT_EQ(testsys::calls(testsys::op::alloc), 0);
        EXPECT_EQ(testsys::calls(testsys::op::open), 0);
        EXPECT_EQ(testsys::calls(testsys::op::spawn), 0);
        EXPECT_EQ(keytest::snapshot("k1"), old);
        EXPECT_THAT(keytest::key_dir_files(), ElementsAre("k1.pem", "k1.pub.pem"));
    }
}

} // namespace
