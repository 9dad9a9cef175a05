// cf::unique_owner, the owner behind cf::unique_malloc, cf::unique_cstr and
// cf::unique_file: every object reaches its deleter exactly once, an empty
// owner never calls it, and ownership moves but is never copied.
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "cofferbox/util.h"

namespace {

// Objects handed to the deleter, in order; a test checks and clears it.
std::vector<int *> deleted;

struct recording_deleter {
    void operator()(int *p) const noexcept { deleted.push_back(p); }
};
using owner = cf::unique_owner<int, recording_deleter>;

static_assert(!std::is_copy_constructible_v<owner> && !std::is_copy_assignable_v<owner>);
static_assert(std::is_nothrow_move_constructible_v<owner> &&
              std::is_nothrow_move_assignable_v<owner>);
static_assert(!std::is_convertible_v<int *, owner>, "taking ownership is explicit");
static_assert(sizeof(owner) == sizeof(int *) && sizeof(cf::unique_file) == sizeof(FILE *));

class Owner : public ::testing::Test {
  protected:
    void SetUp() override { deleted.clear(); }
    int a = 1, b = 2;
};

TEST_F(Owner, TheEndOfTheScopeDeletesOnceAndAnEmptyOwnerNothing)
{
    {
        owner o(&a);
        EXPECT_EQ(o.get(), &a);
        EXPECT_TRUE(o);
        EXPECT_EQ(*o, 1);
        const owner empty, from_null(nullptr);
        EXPECT_FALSE(empty);
        EXPECT_EQ(from_null.get(), nullptr);
        EXPECT_TRUE(deleted.empty());
    }
    EXPECT_EQ(deleted, std::vector<int *>{&a});
}

TEST_F(Owner, ReleaseGivesUpWithoutDeleting)
{
    int *p = nullptr;
    {
        owner o(&a);
        p = o.release();
        EXPECT_FALSE(o);
        EXPECT_EQ(o.release(), nullptr);
    }
    EXPECT_EQ(p, &a);
    EXPECT_TRUE(deleted.empty());
}

TEST_F(Owner, ResetDeletesWhatWasHeldOnly)
{
    struct reset_case {
        const char *what;
        bool held; // the owner holds `a` before the reset
        bool to_b; // reset(&b) rather than reset()
        bool null_assign;
    };
    const reset_case table[] = {
        {"reset() of a held object", true, false, false},
        {"reset(other) of a held object", true, true, false},
        {"= nullptr of a held object", true, false, true},
        {"reset() of an empty owner", false, false, false},
        {"reset(other) of an empty owner", false, true, false},
        {"= nullptr of an empty owner", false, false, true},
    };
    for (const reset_case &c : table) {
        deleted.clear();
        {
            owner o(c.held ? &a : nullptr);
            if (c.null_assign)
                o = nullptr;
            else if (c.to_b)
                o.reset(&b);
            else
                o.reset();
            EXPECT_EQ(deleted, c.held ? std::vector<int *>{&a} : std::vector<int *>{}) << c.what;
            EXPECT_EQ(o.get(), c.to_b ? &b : nullptr) << c.what;
            deleted.clear();
        }
        // At the end of the scope only the new object goes, if any.
        EXPECT_EQ(deleted, c.to_b ? std::vector<int *>{&b} : std::vector<int *>{}) << c.what;
    }
}

TEST_F(Owner, MovesTransferOwnership)
{
    {
        owner from(&a);
        owner to(std::move(from));
        EXPECT_FALSE(from);
        EXPECT_EQ(to.get(), &a);

        owner target(&b);
        target = std::move(to); // the target's own object goes now
        EXPECT_EQ(deleted, std::vector<int *>{&b});
        EXPECT_FALSE(to);
        EXPECT_EQ(target.get(), &a);

        owner &same = target;
        target = std::move(same); // a self-move keeps the object
        EXPECT_EQ(target.get(), &a);
        EXPECT_EQ(deleted, std::vector<int *>{&b});
    }
    EXPECT_EQ(deleted, (std::vector<int *>{&b, &a}));
}

TEST(OwnerAliases, MallocStringAndFileOwnersReleaseTheirResource)
{
    // malloc'ed memory and a stream, through the plug-in's own aliases; the
    // leak checkers of the sanitizer and valgrind runs see a missed release.
    cf::unique_cstr text(static_cast<char *>(malloc(16)));
    ASSERT_TRUE(text);
    text.reset(static_cast<char *>(malloc(32)));
    struct pair {
        int x, y;
    };
    cf::unique_malloc<pair> p(static_cast<pair *>(calloc(1, sizeof(pair))));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x + (*p).y, 0);
    cf::unique_file f(tmpfile());
    ASSERT_TRUE(f);
    EXPECT_GE(fputs("x", f.get()), 0);
}

} // namespace
