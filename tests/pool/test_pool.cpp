// The spare-key pool, in a build with COFFERBOX_KEY_POOL="default:1;1024:1"
// (one spare for a generation without key-length, one of 1024 bits): a
// generation of a pooled argument takes a spare instead of running the key
// tool's generation, everything else goes as without the pool, refills run
// in the background at the lowest priority and are retried after failures,
// spares never outlive the process. The key tool is the tests' stand-in,
// which runs the real openssl unless told otherwise.
#include <errno.h>
#include <gmock/gmock.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "cofferbox/cofferbox.h"
#include "cofferbox/keypool.h"
#include "cofferbox/keystore.h"
#include "cofferbox/registration.h"
#include "action_input.h"
#include "fixture.h"
#include "keys_helpers.h"

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using keytest::tool_env;
using testsys::op;

static_assert(cf::key_pool_setting.size == 2 && cf::key_pool_spares == 2,
              "the pool tests are built for \"default:1;1024:1\"");

constexpr char gen_path[] = "/ietf-keystore:keystore/private-keys/generate-private-key";

using cftest::key_length;
using cftest::name;
using cftest::text_node;
sr_node_t rsa() { return cftest::algorithm("rsa"); }

std::string openssl(const std::string &args)
{
    return cftest::run_command(REAL_OPENSSL " " + args);
}

// The modulus of the RSA key in a private key file ("" if none).
std::string modulus_of(const std::string &path)
{
    return openssl("rsa -noout -modulus -in " + path + " 2>/dev/null");
}

bool is_spare_name(const std::string &file_name)
{
    return file_name.compare(0, 10, ".cf-spare-") == 0;
}
// The key tool runs in the key directory: it gets names relative to it.
bool is_spare_arg(const std::string &name) { return is_spare_name(name); }

// The key directory's files without the pool's spares, and the spares.
std::vector<std::string> key_files()
{
    std::vector<std::string> out;
    for (const auto &n : keytest::key_dir_files())
        if (!is_spare_name(n))
            out.push_back(n);
    return out;
}
std::vector<std::string> spare_files()
{
    std::vector<std::string> out;
    for (const auto &n : keytest::key_dir_files())
        if (is_spare_name(n))
            out.push_back(n);
    return out;
}

// The refills' generation runs (into a spare), their derive runs (from a
// spare, which reads the length of one made without a length), and the key
// tool runs of actions (the others).
bool is_refill_run(const std::vector<std::string> &r)
{
    return r.size() >= 3 && r[0] == "genrsa" && is_spare_arg(r[2]);
}
bool is_measure_run(const std::vector<std::string> &r)
{
    return r.size() >= 4 && r[0] == "rsa" && is_spare_arg(r[3]);
}
std::vector<std::vector<std::string>> runs_where(bool (*which)(const std::vector<std::string> &))
{
    std::vector<std::vector<std::string>> out;
    for (const auto &r : tool_env::runs())
        if (which(r))
            out.push_back(r);
    return out;
}
std::vector<std::vector<std::string>> action_runs()
{
    return runs_where(
        [](const std::vector<std::string> &r) { return !is_refill_run(r) && !is_measure_run(r); });
}
std::vector<std::vector<std::string>> refill_runs() { return runs_where(is_refill_run); }
std::vector<std::vector<std::string>> measure_runs() { return runs_where(is_measure_run); }

int count_lines(const std::string &line)
{
    const auto lines = testsys::stderr_lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The captured lines other than debug lines.
std::vector<std::string> non_debug_lines()
{
    std::vector<std::string> out;
    // Nor the start's line that names the pool's setting.
    for (const auto &l : testsys::stderr_lines())
        if (l.compare(0, 5, "[DBG]") != 0 && l.compare(0, 16, "[INF] cofferbox ") != 0)
            out.push_back(l);
    return out;
}

// Waits (napping, so that the refills, at the lowest priority, get the
// processor) until `done()` holds; fails the test after two minutes.
bool wait_until(const std::function<bool()> &done, const std::string &what)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "gave up waiting for: " << what;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
bool wait_lines(const std::string &line, int n = 1)
{
    return wait_until([&] { return count_lines(line) >= n; }, line);
}

std::string ready_line(const char *arg)
{
    return std::string("[DBG] Spare key refill (") + arg + ") ended: the spare is ready.";
}
std::string used_line(const char *arg, const std::string &key)
{
    return std::string("[DBG] Spare key (") + arg + ") used for key \"" + key + "\".";
}

// Holds the calls of one kind of the seam that threads other than the
// chosen ones (the test's, the actions') make, each until the test lets it
// pass: the pool's thread then waits at a known point, and the test can arm
// a failure for exactly that call. A held call keeps the gate's state alive
// (the hook holds it) until it has passed.
class refill_gate {
  public:
    explicit refill_gate(op o) : op_(o), s_(std::make_shared<state>())
    {
        free_thread();
        testsys::before(o, [s = s_] { s->pass(); });
    }
    ~refill_gate()
    {
        open();
        testsys::before(op_, nullptr);
    }
    refill_gate(const refill_gate &) = delete;
    refill_gate &operator=(const refill_gate &) = delete;

    // Calls of this thread pass freely.
    void free_thread()
    {
        std::lock_guard<std::mutex> g(s_->m);
        s_->free.insert(std::this_thread::get_id());
    }
    // Waits until the n-th held call (1-based) has arrived.
    bool arrived(int n)
    {
        std::unique_lock<std::mutex> g(s_->m);
        return s_->cv.wait_for(g, std::chrono::minutes(2), [&] { return s_->arrived >= n; });
    }
    // How many held calls have arrived so far.
    int arrivals()
    {
        std::lock_guard<std::mutex> g(s_->m);
        return s_->arrived;
    }
    // Lets one held call pass.
    void let_one()
    {
        std::lock_guard<std::mutex> g(s_->m);
        ++s_->permits;
        ++s_->released;
        s_->cv.notify_all();
    }
    // How many held calls it has let pass (let_one) so far.
    int released()
    {
        std::lock_guard<std::mutex> g(s_->m);
        return s_->released;
    }
    // Lets each held call pass as it arrives until `done()` holds, however
    // many calls the refill under way makes; a call that arrives once it
    // holds (the next refill's) stays held. False after two minutes.
    bool let_until(const std::function<bool()> &done)
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (;;) {
            // The arrival first: a call that arrives before `done()` holds
            // is one of the refill that makes it hold.
            const bool waiting = arrivals() > released();
            if (done())
                return true;
            if (waiting)
                let_one();
            else if (std::chrono::steady_clock::now() > give_up)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Holds nothing any more.
    void open()
    {
        std::lock_guard<std::mutex> g(s_->m);
        s_->opened = true;
        s_->cv.notify_all();
    }

  private:
    struct state {
        std::mutex m;
        std::condition_variable cv;
        std::set<std::thread::id> free;
        int arrived = 0, permits = 0, released = 0;
        bool opened = false;

        void pass()
        {
            std::unique_lock<std::mutex> g(m);
            // A registration's thread (its removals, its record) is no
            // refill's.
            if (opened || free.count(std::this_thread::get_id()) ||
                testsys::thread_start() == cf_privkey_add_thread)
                return;
            ++arrived;
            cv.notify_all();
            cv.wait(g, [&] { return opened || permits > 0; });
            if (!opened)
                --permits;
        }
    };
    const op op_;
    std::shared_ptr<state> s_;
};

class Pool : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fakehost::reset();
        testsys::reset();
        cftest::clear_key_dir();
        cftest::set_levels(4, 0);
        tool_ = std::make_unique<tool_env>("openssl");
    }
    void TearDown() override
    {
        stop();
        tool_.reset();
        testsys::reset();
    }

    void start()
    {
        ASSERT_EQ(sr_plugin_init_cb(fakehost::session(), &ctx_), SR_ERR_OK);
        started_ = true;
    }
    void stop()
    {
        if (started_)
            sr_plugin_cleanup_cb(fakehost::session(), ctx_);
        started_ = false;
    }
    // For the next case of a table: the plug-in stopped, nothing in the key
    // directory, the seam, the fake host and the tool's log as new.
    void fresh_case()
    {
        stop();
        cftest::clear_key_dir();
        testsys::reset();
        fakehost::reset();
        cftest::set_levels(4, 0);
        unlink(tool_env::log_path().c_str());
    }
    // Starts the plug-in and waits until both spares are ready.
    void start_warm()
    {
        start();
        wait_lines(ready_line("default length"));
        wait_lines(ready_line("1024 bits"));
    }

    int gen(const std::vector<sr_node_t> &input)
    {
        sr_node_t *output = nullptr;
        size_t output_cnt = 0;
        return cf_privkey_gen_cb(gen_path, input.data(), input.size(), &output, &output_cnt, ctx_);
    }

    // The names that registrations have committed to startup so far.
    static std::vector<std::string> registered()
    {
        cf_privkey_add_wait_all();
        return fakehost::committed_names(SR_DS_STARTUP);
    }

    // `key` is a valid pair of a key of `length` bits, as a generation
    // leaves it without the pool.
    static void expect_valid_pair(const std::string &key, const char *length)
    {
        const std::string priv = cftest::key_path(key + ".pem");
        const std::string pub = cftest::key_path(key + ".pub.pem");
        EXPECT_THAT(openssl("rsa -check -noout -text -in " + priv + " 2>&1"),
                    AllOf(HasSubstr(std::string("Private-Key: (") + length + " bit"),
                          HasSubstr("RSA key ok")));
        EXPECT_EQ(cftest::slurp(pub), openssl("rsa -pubout -in " + priv + " 2>/dev/null"));
        EXPECT_EQ(cftest::mode_of(priv), 0600u);
        EXPECT_EQ(cftest::mode_of(pub), 0644u);
    }

    void *ctx_ = nullptr;
    bool started_ = false;
    std::unique_ptr<tool_env> tool_;
};

// ----------------------------------------------------------------------------
// Generations

// With a spare for the asked argument ready (made with it, or made without
// a length and of the asked length: openssl's default of 2048 bits), the
// action runs no generation of the key tool, only the derive run; the pair
// is a valid key of the asked length, replaced and registered as always,
// with no line but the pool's debug line.
TEST_F(Pool, WarmPoolGenerationRunsNoGeneration)
{
    struct warm_case {
        const char *key;
        std::vector<sr_node_t> input;
        const char *arg, *length;
    };
    const warm_case table[] = {
        {"k1", {name("k1"), rsa()}, "default length", "2048"},
        {"k2", {name("k2"), rsa(), key_length(1024)}, "1024 bits", "1024"},
        {"k3", {name("k3"), rsa(), key_length(2048)}, "default length", "2048"},
    };
    start_warm();
    for (const auto &c : table) {
        SCOPED_TRACE(c.key);
        const auto spares = spare_files();
        ASSERT_EQ(spares.size(), 2u);
        const size_t runs_before = action_runs().size();
        testsys::clear_logs();
        EXPECT_EQ(gen(c.input), SR_ERR_OK);
        auto runs = action_runs();
        runs.erase(runs.begin(), runs.begin() + static_cast<long>(runs_before));
        ASSERT_EQ(runs.size(), 1u);
        ASSERT_EQ(runs[0].size(), 6u);
        EXPECT_THAT(runs[0], ElementsAre("rsa", "-pubout", "-in", runs[0][3], "-out", runs[0][5]));
        EXPECT_TRUE(keytest::is_stage_name(runs[0][3])) << runs[0][3];
        EXPECT_TRUE(keytest::is_stage_name(runs[0][5])) << runs[0][5];
        EXPECT_THAT(testsys::stderr_lines(), Contains(used_line(c.arg, c.key)));
        EXPECT_THAT(non_debug_lines(), IsEmpty());
        expect_valid_pair(c.key, c.length);
        // The spare taken is one of those that were there; it is gone.
        const auto now = spare_files();
        EXPECT_EQ(std::count_if(spares.begin(), spares.end(),
                                [&](const std::string &s) {
                                    return std::find(now.begin(), now.end(), s) == now.end();
                                }),
                  1);
        wait_lines(ready_line(c.arg)); // its refill, before the next case
    }
    EXPECT_THAT(key_files(), ElementsAre("k1.pem", "k1.pub.pem", "k2.pem", "k2.pub.pem", "k3.pem",
                                         "k3.pub.pem"));
    EXPECT_THAT(registered(), ElementsAre("k1", "k2", "k3"));
}

// A spare made without a length serves a generation that asks for the
// length of its key, read from the key once it is made (the key tool's own
// default made 1536 or 1024 bits here, not openssl's 2048), and no other
// length; a spare made with the asked number is taken before it. The
// length is read by a derive run from the spare into a file that is gone
// by the time the spare is ready.
TEST_F(Pool, DefaultSpareServesTheLengthOfItsKey)
{
    struct step {
        const char *key;
        std::vector<sr_node_t> input;
        const char *spare; // the argument of the spare it takes, or none: the tool generates
        const char *length;
    };
    struct length_case {
        const char *default_bits; // of the key tool
        // key_pool_ready() once both spares are there: lengths 1024, 1536,
        // 2048 and no length
        std::vector<unsigned> ready;
        std::vector<step> steps; // with the refills held back
    };
    const length_case table[] = {
        {"1536",
         {1, 1, 0, 1},
         {
             {"a1", {name("a1"), rsa(), key_length(1536)}, "default length", "1536"},
             {"a2", {name("a2"), rsa(), key_length(1536)}, nullptr, "1536"},
         }},
        {"1536",
         {1, 1, 0, 1},
         {
             {"b1", {name("b1"), rsa(), key_length(2048)}, nullptr, "2048"},
             {"b2", {name("b2"), rsa()}, "default length", "1536"},
         }},
        {"1024",
         {2, 0, 0, 1},
         {
             {"c1", {name("c1"), rsa(), key_length(1024)}, "1024 bits", "1024"},
             {"c2", {name("c2"), rsa(), key_length(1024)}, "default length", "1024"},
             {"c3", {name("c3"), rsa(), key_length(1024)}, nullptr, "1024"},
         }},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(std::string("default ") + c.default_bits + " bits, first key " +
                     c.steps[0].key);
        fresh_case();
        tool_env::set_mode((std::string("default-bits:") + c.default_bits).c_str());
        start_warm();
        const auto measured = measure_runs();
        ASSERT_EQ(measured.size(), 1u);
        EXPECT_THAT(measured[0],
                    ElementsAre("rsa", "-pubout", "-in", measured[0][3], "-out", measured[0][5]));
        EXPECT_TRUE(is_spare_arg(measured[0][5])) << measured[0][5];
        EXPECT_EQ(spare_files().size(), 2u);
        EXPECT_EQ(
            std::vector<unsigned>({cf::key_pool_ready(true, 1024), cf::key_pool_ready(true, 1536),
                                   cf::key_pool_ready(true, 2048), cf::key_pool_ready(false, 0)}),
            c.ready);
        refill_gate gate(op::spawn); // no spare is made again meanwhile
        std::vector<std::string> keys;
        for (const auto &st : c.steps) {
            SCOPED_TRACE(st.key);
            const size_t runs_before = action_runs().size();
            testsys::clear_logs();
            EXPECT_EQ(gen(st.input), SR_ERR_OK);
            auto runs = action_runs();
            runs.erase(runs.begin(), runs.begin() + static_cast<long>(runs_before));
            ASSERT_FALSE(runs.empty());
            if (st.spare) {
                EXPECT_THAT(testsys::stderr_lines(), Contains(used_line(st.spare, st.key)));
                EXPECT_EQ(runs.size(), 1u);
                EXPECT_EQ(runs[0][0], "rsa");
            } else {
                EXPECT_THAT(testsys::stderr_lines(), Not(Contains(HasSubstr("Spare key ("))));
                EXPECT_EQ(runs[0],
                          (std::vector<std::string>{"genrsa", "-out", runs[0][2], st.length}));
            }
            EXPECT_THAT(non_debug_lines(), IsEmpty());
            expect_valid_pair(st.key, st.length);
            keys.push_back(st.key);
        }
        EXPECT_EQ(registered(), keys);
    }
    tool_env::set_mode("openssl");
}

// Without a spare of exactly the asked argument the key tool runs as it
// does without a pool: its generation run with the same arguments, then the
// derive run; results and lines are those of a build without the pool.
TEST_F(Pool, WithoutAMatchingSpareTheToolGenerates)
{
    struct cold_case {
        const char *what;
        bool warm;      // wait for both spares before the action
        bool no_thread; // the pool's thread can't be made
        std::vector<sr_node_t> input;
        std::vector<std::string> length; // the generation run's length argument
        int rc;
        std::vector<std::string> lines;
    };
    const cold_case table[] = {
        {"empty pool: its refills held back", false, false, {name("k1"), rsa()}, {}, 0, {}},
        {"1536 bits given: neither spare has that length",
         true,
         false,
         {name("k1"), rsa(), key_length(1536)},
         {"1536"},
         0,
         {}},
        {"0 bits given: a length, not the default one",
         true,
         false,
         {name("k1"), rsa(), key_length(0)},
         {"0"},
         SR_ERR_IO,
         {"[ERR] Key tool \"genrsa\" failed (exit status 1)."}},
        {"no pool: its thread could not be made",
         false,
         true,
         {name("k1"), rsa(), key_length(1024)},
         {"1024"},
         0,
         {"[ERR] Spare key pool not started (Resource temporarily unavailable)."}},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        fresh_case();
        const keytest::pair_state old = keytest::put_old_pair("k1");
        auto gate = std::make_unique<refill_gate>(op::spawn);
        if (c.no_thread)
            testsys::fail_nth(op::thread, 1, EAGAIN);
        start();
        if (c.warm) {
            gate.reset();
            wait_lines(ready_line("default length"));
            wait_lines(ready_line("1024 bits"));
        } else if (!c.no_thread) {
            ASSERT_TRUE(gate->arrived(1)); // the first refill waits
        }
        const auto spares = spare_files();
        const size_t runs_before = action_runs().size();
        EXPECT_EQ(gen(c.input), c.rc);
        auto runs = action_runs();
        runs.erase(runs.begin(), runs.begin() + static_cast<long>(runs_before));
        ASSERT_GE(runs.size(), 1u);
        ASSERT_GE(runs[0].size(), 3u);
        std::vector<std::string> want = {"genrsa", "-out", runs[0][2]};
        want.insert(want.end(), c.length.begin(), c.length.end());
        EXPECT_EQ(runs[0], want);
        EXPECT_TRUE(keytest::is_stage_name(runs[0][2])) << runs[0][2];
        EXPECT_EQ(non_debug_lines(), c.lines);
        EXPECT_THAT(testsys::stderr_lines(), Not(Contains(HasSubstr("Spare key ("))));
        if (c.rc == SR_ERR_OK) {
            ASSERT_EQ(runs.size(), 2u);
            EXPECT_THAT(runs[1],
                        ElementsAre("rsa", "-pubout", "-in", runs[0][2], "-out", runs[1][5]));
            expect_valid_pair("k1", c.length.empty() ? "2048" : c.length[0].c_str());
            EXPECT_THAT(registered(), ElementsAre("k1"));
        } else {
            EXPECT_EQ(runs.size(), 1u);
            EXPECT_EQ(keytest::snapshot("k1"), old);
            EXPECT_THAT(registered(), IsEmpty());
        }
        EXPECT_THAT(key_files(), ElementsAre("k1.pem", "k1.pub.pem"));
        EXPECT_EQ(spare_files(), spares); // no spare taken
    }
}

// A request that is refused is refused as without the pool, before any
// spare is taken: the next generation finds it.
TEST_F(Pool, RefusedGenerationsLeaveTheSpares)
{
    struct refusal {
        std::vector<sr_node_t> input;
        int rc;
        std::string line;
    };
    const refusal table[] = {
        {{name("a/b"), rsa()}, SR_ERR_INTERNAL, "[ERR] Unexpected input from sysrepo."},
        {{name("k1.pub"), rsa()}, SR_ERR_INTERNAL, "[ERR] Unexpected input from sysrepo."},
        {{name("k1"), cftest::algorithm("RSA")},
         SR_ERR_UNSUPPORTED,
         "[ERR] Generating EC private keys not supported yet."},
        {{name("k1"), rsa(), key_length(16385)},
         SR_ERR_UNSUPPORTED,
         "[ERR] Key length 16385 not supported (at most 16384 bits)."},
        {{name("k1"), rsa(), text_node(SR_STRING_T, "1024")},
         SR_ERR_INTERNAL,
         "[ERR] Unexpected input from sysrepo."},
    };
    start_warm();
    const auto spares = spare_files();
    for (const auto &c : table) {
        SCOPED_TRACE(c.line);
        testsys::clear_logs();
        EXPECT_EQ(gen(c.input), c.rc);
        EXPECT_THAT(testsys::stderr_lines(), ElementsAre(c.line));
    }
    EXPECT_EQ(spare_files(), spares);
    EXPECT_THAT(key_files(), IsEmpty());
    testsys::clear_logs();
    EXPECT_EQ(gen({name("k1"), rsa()}), SR_ERR_OK);
    EXPECT_THAT(testsys::stderr_lines(), Contains(used_line("default length", "k1")));
}

// A spare that can't be used (its file is no key any more, or gone) gives
// way to the key tool's generation run, with no line but a debug line.
TEST_F(Pool, SpareThatCantBeUsedGivesWayToTheTool)
{
    struct spoiled {
        const char *what;
        std::function<void(const std::string &)> spoil;
        std::string line;
    };
    const spoiled table[] = {
        {"no key in its file", [](const std::string &path) { cftest::put(path, "not a key\n"); },
         "[DBG] Spare key (default length) not used for key \"k1\" (its public key could not "
         "be derived)."},
        {"its file gone", [](const std::string &path) { unlink(path.c_str()); },
         "[DBG] Spare key (default length) not used for key \"k1\" (No such file or "
         "directory)."},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        fresh_case();
        // Only the first refill, the default length's, gets through; the
        // next one waits before it makes its file.
        refill_gate gate(op::openat);
        start();
        ASSERT_TRUE(gate.let_until([] { return count_lines(ready_line("default length")) > 0; }));
        ASSERT_TRUE(gate.arrived(gate.released() + 1));
        const auto spares = spare_files();
        ASSERT_EQ(spares.size(), 1u);
        c.spoil(cftest::key_path(spares[0]));
        EXPECT_EQ(gen({name("k1"), rsa()}), SR_ERR_OK);
        EXPECT_THAT(testsys::stderr_lines(), Contains(c.line));
        EXPECT_THAT(non_debug_lines(), IsEmpty());
        const auto runs = action_runs();
        ASSERT_GE(runs.size(), 2u);
        EXPECT_EQ(runs[runs.size() - 2],
                  (std::vector<std::string>{"genrsa", "-out", runs[runs.size() - 2][2]}));
        EXPECT_EQ(runs.back()[0], "rsa");
        expect_valid_pair("k1", "2048");
        EXPECT_THAT(key_files(), ElementsAre("k1.pem", "k1.pub.pem"));
        EXPECT_THAT(spare_files(), IsEmpty());
        EXPECT_THAT(registered(), ElementsAre("k1"));
    }
}

// A generation that took a spare and then fails leaves the key's old pair
// and nothing of the spare behind.
TEST_F(Pool, FailedGenerationWithASpareLeavesNothing)
{
    start_warm();
    const keytest::pair_state old = keytest::put_old_pair("k1");
    const auto spares = spare_files();
    refill_gate gate(op::fsync); // the refill's own sync waits
    testsys::clear_logs();
    // The commit's sync of the private staging file, which is the spare.
    testsys::fail_nth(op::fsync, 1, EIO);
    EXPECT_EQ(gen({name("k1"), rsa(), key_length(1024)}), SR_ERR_IO);
    EXPECT_THAT(non_debug_lines(),
                ElementsAre("[ERR] Failed to write to \"" + cftest::key_path("k1.pem") +
                            "\" (Input/output error)."));
    EXPECT_EQ(keytest::snapshot("k1"), old);
    EXPECT_THAT(key_files(), ElementsAre("k1.pem", "k1.pub.pem"));
    // The spare taken is gone, the other one stays.
    const auto now = spare_files();
    EXPECT_EQ(std::count_if(spares.begin(), spares.end(),
                            [&](const std::string &f) {
                                return std::find(now.begin(), now.end(), f) != now.end();
                            }),
              1);
    EXPECT_THAT(registered(), IsEmpty());
}

// ----------------------------------------------------------------------------
// Refills

// Each spare taken is made anew, once the action that took it is over (its
// refill takes nothing from the action's own runs and writes), and the
// next generation takes that one.
TEST_F(Pool, TakenSpareIsRefilled)
{
    start_warm();
    std::set<std::string> moduli;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const std::string key = "k" + std::to_string(round);
        // The refill's first call is the creation of its file.
        refill_gate gate(op::openat);
        // Seen as the action starts its registration, its last step.
        int refills_begun_in_action = -1;
        testsys::before(op::thread, [&] { refills_begun_in_action = gate.arrivals(); });
        EXPECT_EQ(gen({name(key.c_str()), rsa(), key_length(1024)}), SR_ERR_OK);
        testsys::before(op::thread, nullptr);
        EXPECT_EQ(refills_begun_in_action, 0);
        EXPECT_TRUE(gate.arrived(1)); // after the action
        gate.open();
        EXPECT_EQ(count_lines(used_line("1024 bits", key)), 1);
        moduli.insert(modulus_of(cftest::key_path(key + ".pem")));
        EXPECT_TRUE(wait_lines(ready_line("1024 bits"), round + 1));
        EXPECT_EQ(spare_files().size(), 2u);
    }
    EXPECT_EQ(count_lines("[DBG] Spare key refill (1024 bits) started."), 4);
    EXPECT_EQ(refill_runs().size(), 5u); // the default's once
    EXPECT_EQ(moduli.size(), 3u);
    EXPECT_THAT(action_runs(), ::testing::Each(::testing::Contains("rsa")));
    EXPECT_THAT(registered(), ElementsAre("k1", "k2", "k3"));
    for (const auto &s : spare_files())
        EXPECT_EQ(cftest::mode_of(cftest::key_path(s)), 0600u) << s;
}

// Two generations at once for the one spare of their length: one takes it,
// the other has the key tool generate; two valid, different keys.
TEST_F(Pool, ConcurrentGenerationsShareNoSpare)
{
    CFTEST_NEEDS_CONCURRENT_SPAWNS();
    start_warm();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        refill_gate gate(op::spawn); // no refill gets in between
        const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
        const size_t runs_before = action_runs().size();
        std::mutex m;
        std::condition_variable cv;
        int ready = 0;
        const auto generation = [&](const std::string &key, int *rc) {
            gate.free_thread();
            {
                std::unique_lock<std::mutex> g(m);
                ++ready;
                cv.notify_all();
                cv.wait(g, [&] { return ready == 2; });
            }
            *rc = gen({name(key.c_str()), rsa(), key_length(1024)});
        };
        int rc_a = -1, rc_b = -1;
        std::thread ta(generation, a, &rc_a), tb(generation, b, &rc_b);
        ta.join();
        tb.join();
        EXPECT_EQ(rc_a, SR_ERR_OK);
        EXPECT_EQ(rc_b, SR_ERR_OK);
        EXPECT_EQ(count_lines(used_line("1024 bits", a)) + count_lines(used_line("1024 bits", b)),
                  1);
        auto runs = action_runs();
        runs.erase(runs.begin(), runs.begin() + static_cast<long>(runs_before));
        EXPECT_EQ(
            std::count_if(runs.begin(), runs.end(), [](const auto &r) { return r[0] == "genrsa"; }),
            1);
        EXPECT_EQ(runs.size(), 3u);
        expect_valid_pair(a, "1024");
        expect_valid_pair(b, "1024");
        EXPECT_NE(modulus_of(cftest::key_path(a + ".pem")),
                  modulus_of(cftest::key_path(b + ".pem")));
        gate.open();
        wait_lines(ready_line("1024 bits"), round + 1);
    }
}

// A failed refill is logged and tried again later, 1 s after the first
// failure in a row, doubling with each further one; actions meanwhile go on
// without the spare, and never fail because of it.
TEST_F(Pool, FailedRefillIsRetriedWithABackoff)
{
    refill_gate gate(op::spawn);
    start();
    const std::string failed_default =
        "[ERR] Spare key refill (default length) failed (starting the key tool: Resource "
        "temporarily unavailable); next try in ";
    // The n-th refill to arrive at the gate fails with the next try in
    // `next_try`, the one after it makes the spare of `ready`.
    const auto fail_then_refill = [&](int n, const std::string &next_try, const char *ready) {
        ASSERT_TRUE(gate.arrived(n));
        testsys::fail_nth(op::spawn, 1, EAGAIN);
        gate.let_one();
        wait_lines(failed_default + next_try);
        ASSERT_TRUE(gate.arrived(n + 1));
        // However many calls the refill makes (a default one reads its length).
        ASSERT_TRUE(gate.let_until([&] { return count_lines(ready_line(ready)) > 0; }));
    };
    // The default length's refill fails, the 1024 bits' one goes on.
    ASSERT_NO_FATAL_FAILURE(fail_then_refill(1, "1 s.", "1024 bits"));
    // A generation of the default length meanwhile runs the key tool.
    EXPECT_EQ(gen({name("k1"), rsa()}), SR_ERR_OK);
    EXPECT_EQ(count_lines(used_line("default length", "k1")), 0);
    expect_valid_pair("k1", "2048");
    // Its second try fails too, the third one makes the spare.
    ASSERT_NO_FATAL_FAILURE(fail_then_refill(3, "2 s.", "default length"));
    EXPECT_EQ(count_lines("[DBG] Spare key refill (default length) started."), 3);
    EXPECT_THAT(non_debug_lines(), ElementsAre(failed_default + "1 s.", failed_default + "2 s."));
    EXPECT_EQ(gen({name("k2"), rsa()}), SR_ERR_OK);
    EXPECT_EQ(count_lines(used_line("default length", "k2")), 1);
    EXPECT_THAT(registered(), ElementsAre("k1", "k2"));
}

// What a failed refill says, for each way it can fail, the reading of the
// default length's included; nothing of it stays in the key directory.
TEST_F(Pool, RefillFailuresAreLogged)
{
    struct failure {
        const char *what;
        op gated;   // the refill's calls that wait for the test
        op failing; // and the one that fails (op::count_: none; the tool's mode)
        int err;
        const char *mode; // of the key tool, for the refill
        std::string why;
        bool reaped = false;    // someone else collects the tool first
        int at = 1;             // the held call that fails: those before it pass
        bool read_logs = false; // the reading of the public key logs first
    };
    const failure table[] = {
        {"no spare file", op::openat, op::openat, EMFILE, "openssl",
         "making its file: Too many open files"},
        {"the new file's mode", op::fchmod, op::fchmod, EPERM, "openssl",
         "making its file: Operation not permitted"},
        {"no process", op::spawn, op::spawn, ENOMEM, "openssl",
         "starting the key tool: Cannot allocate memory"},
        {"the tool does not start", op::spawn, op::spawn, ENOENT, "openssl",
         "starting the key tool: No such file or directory"},
        {"the tool fails", op::spawn, op::count_, 0, "exit:3",
         "key tool \"genrsa\": exit status 3"},
        {"the tool is killed", op::spawn, op::count_, 0, "signal:9",
         "key tool \"genrsa\": signal 9"},
        {"the tool writes nothing", op::spawn, op::count_, 0, "exit:0",
         "key tool \"genrsa\" wrote nothing"},
        {"its exit status taken away (a host that ignores SIGCHLD)", op::waitpid, op::count_, 0,
         "openssl", "waiting for the key tool: No child processes", true},
        {"the file can't be looked at", op::fstat, op::fstat, EIO, "openssl",
         "looking at its file: Input/output error"},
        {"the spare's file can't be synced", op::fsync, op::fsync, EIO, "openssl",
         "syncing its file: Input/output error"},
        // The reading of the length: the public key's file, the derive run
        // and the reading of its file.
        {"no file for its public key", op::openat, op::openat, EMFILE, "openssl",
         "making its public key's file: Too many open files", false, 2},
        {"the derive run does not start", op::spawn, op::spawn, ENOENT, "openssl",
         "starting the key tool: No such file or directory", false, 2},
        {"the derive run fails", op::spawn, op::count_, 0, "exit:9",
         "key tool \"rsa\": exit status 9", false, 2},
        {"its public key can't be opened", op::openat, op::openat, EACCES, "openssl",
         "reading its public key: Permission denied", false, 3},
        {"its public key can't be read", op::fstat, op::fstat, EIO, "openssl",
         "reading its public key's length", false, 2, true},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        fresh_case();
        refill_gate gate(c.gated);
        start();
        for (int n = 1; n < c.at; ++n) {
            ASSERT_TRUE(gate.arrived(n));
            gate.let_one();
        }
        ASSERT_TRUE(gate.arrived(c.at));
        tool_env::set_mode(c.mode);
        if (c.failing != op::count_)
            testsys::fail_nth(c.failing, 1, c.err);
        if (c.reaped) {
            ASSERT_GT(waitpid(-1, nullptr, 0), 0); // the tool has ended: the wait is next
        }
        gate.let_one();
        const std::string line =
            "[ERR] Spare key refill (default length) failed (" + c.why + "); next try in 1 s.";
        wait_lines(line);
        if (c.read_logs)
            EXPECT_THAT(non_debug_lines(),
                        ElementsAre(AllOf(StartsWith("[ERR] Reading from \"" +
                                                     cftest::key_path(".cf-spare-")),
                                          EndsWith("\" failed (Input/output error).")),
                                    line));
        else
            EXPECT_THAT(non_debug_lines(), ElementsAre(line));
        // The next refill (1024 bits) is held at the same call: nothing of
        // the failed one is left.
        ASSERT_TRUE(gate.arrived(c.at + 1));
        EXPECT_EQ(spare_files().size(), c.gated == op::openat ? 0u : 1u);
        tool_env::set_mode("openssl");
        gate.open();
        stop();
        EXPECT_THAT(keytest::key_dir_files(), IsEmpty());
    }
}

// The refills' key tools run at the lowest CPU priority there is
// (SCHED_IDLE, and the highest nice value in case it is refused); the
// actions' tools at the host's own.
TEST_F(Pool, RefillsRunAtTheLowestPriority)
{
    struct priority_case {
        const char *what;
        bool refused; // SCHED_IDLE and the nice value refused
        std::string scheduling, nice;
    };
    errno = 0;
    const std::string own_nice = std::to_string(getpriority(PRIO_PROCESS, 0));
    const priority_case table[] = {
        {"allowed", false, "scheduling idle", "nice 19"},
        {"refused", true, "scheduling other", "nice " + own_nice},
    };
    const std::string report = std::string(TEST_KEY_DIR) + ".report";
    for (const auto &c : table) {
        SCOPED_TRACE(c.what);
        fresh_case();
        unlink(report.c_str());
        tool_env::set_mode(("report:" + report).c_str());
        if (c.refused) {
            testsys::fail_always(op::sched, EPERM);
            testsys::fail_always(op::nice, EACCES);
        }
        refill_gate gate(op::spawn);
        start();
        ASSERT_TRUE(gate.arrived(1));
        gate.let_one();
        // The report run writes no key: the refill fails after it.
        wait_lines("[ERR] Spare key refill (default length) failed (key tool \"genrsa\" wrote "
                   "nothing); next try in 1 s.");
        const std::string found = cftest::slurp(report);
        EXPECT_THAT(found, AllOf(HasSubstr("\n" + c.scheduling + "\n"), HasSubstr("\n" + c.nice)))
            << found;
        EXPECT_EQ(count_lines("[DBG] Spare key refills run at the normal CPU priority "
                              "(Operation not permitted)."),
                  c.refused ? 1 : 0);
        // An action's key tool, from the host's thread.
        unlink(report.c_str());
        const char *const argv[] = {"rsa", nullptr};
        EXPECT_EQ(cf_key_tool_run(argv), SR_ERR_OK);
        EXPECT_THAT(cftest::slurp(report),
                    AllOf(HasSubstr("\nscheduling other\n"), HasSubstr("\nnice " + own_nice)));
        tool_env::set_mode("openssl");
        gate.open();
        stop();
    }
    unlink(report.c_str());
}

// ----------------------------------------------------------------------------
// Start and stop

// The start removes the spares it finds (an earlier process's, or those of
// the device image it was copied from) before the pool makes its own: no
// generation ever gets one.
TEST_F(Pool, StartRemovesSparesItFinds)
{
    const std::string planted = cftest::key_path(".cf-spare-0123abcd");
    ASSERT_EQ(openssl("genrsa -out " + planted + " 2>&1 >/dev/null; echo $?"), "0\n");
    chmod(planted.c_str(), 0600);
    const std::string planted_modulus = modulus_of(planted);
    ASSERT_NE(planted_modulus, "");
    start_warm();
    EXPECT_THAT(spare_files(), Not(Contains(".cf-spare-0123abcd")));
    EXPECT_THAT(testsys::stderr_lines(),
                Contains("[DBG] Recovered the key directory: 0 commits finished, 1 files "
                         "removed."));
    EXPECT_EQ(gen({name("k1"), rsa()}), SR_ERR_OK);
    EXPECT_EQ(count_lines(used_line("default length", "k1")), 1);
    EXPECT_NE(modulus_of(cftest::key_path("k1.pem")), planted_modulus);
}

// The stop removes every spare and kills a running refill at once (SIGKILL:
// also a tool that ignores SIGTERM), collects it and waits for nothing
// else; its key tool would never end by itself here.
TEST_F(Pool, StopEndsARunningRefillWithoutWaitingForIt)
{
    struct stop_case {
        const char *mode; // of the refill that runs at the stop
        bool one_ready;   // the default length's spare is ready by then
    };
    const stop_case table[] = {
        {"pause", false},
        {"pause-ignoring-term", false},
        {"pause", true},
    };
    std::thread([] {}).join(); // a runtime's threads that come with the first one
    for (const auto &c : table) {
        SCOPED_TRACE(std::string(c.mode) + (c.one_ready ? ", a spare ready" : ""));
        fresh_case();
        // The threads there are before the start: the test's, and those of
        // an emulator (qemu-user) or a sanitizer (made with the first
        // thread, see above).
        const size_t threads = keytest::other_threads().size();
        auto gate = std::make_unique<refill_gate>(op::spawn);
        start();
        const char *arg = "default length";
        if (c.one_ready) {
            ASSERT_TRUE(
                gate->let_until([] { return count_lines(ready_line("default length")) > 0; }));
            arg = "1024 bits";
        }
        ASSERT_TRUE(gate->arrived(gate->released() + 1));
        tool_env::set_mode(c.mode);
        gate.reset(); // lets the refill in
        // The tool logs its run once it is ready for the signal.
        wait_until([&] { return refill_runs().size() == (c.one_ready ? 2u : 1u); },
                   "the paused refill's run");
        EXPECT_FALSE(spare_files().empty());
        testsys::clear_logs();
        stop();
        EXPECT_THAT(testsys::stderr_lines(),
                    ElementsAre(std::string("[DBG] Spare key refill (") + arg +
                                    ") ended: the plug-in is stopping.",
                                "[DBG] cofferbox plugin cleanup finished."));
        EXPECT_THAT(keytest::key_dir_files(), IsEmpty());
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // no child left
        EXPECT_EQ(errno, ECHILD);
        // The pool's thread has ended: joined by the stop, it may still be
        // on its way out of the kernel's list for a moment.
        EXPECT_TRUE(wait_until([&] { return keytest::other_threads().size() == threads; },
                               "the pool's thread to leave"));
        tool_env::set_mode("openssl");
    }
}

// A start after a stop has a pool again.
TEST_F(Pool, RestartedPluginHasAPoolAgain)
{
    start_warm();
    stop();
    EXPECT_THAT(keytest::key_dir_files(), IsEmpty());
    testsys::clear_logs();
    start_warm();
    EXPECT_EQ(gen({name("k1"), rsa(), key_length(1024)}), SR_ERR_OK);
    EXPECT_EQ(count_lines(used_line("1024 bits", "k1")), 1);
}

} // namespace
