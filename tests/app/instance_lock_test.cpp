#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "../support/scratch_dir.h"
#include "instance_lock.h"

namespace fs = std::filesystem;
using outcome = instance_lock::outcome;

namespace {

// tests/app/hold_instance_lock.cpp in a process of its own, holding the lock of `what` in
// `folder` from the end of construction until its standard input closes or it is killed.
class lock_holder {
public:
    explicit lock_holder(const fs::path& folder, const std::string& what = {})
    {
        int to_child[2], from_child[2];
        // Close-on-exec: the helper keeps only the two ends moved onto its standard streams.
        EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        const std::string program = HOLD_INSTANCE_LOCK;
        const std::string where = folder.string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(where.c_str()),
                        what.empty() ? nullptr : const_cast<char*>(what.c_str()), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        // Its word comes once the lock is taken (or refused).
        std::string said;
        char c;
        while (::read(from_child[0], &c, 1) == 1 && c != '\n')
            said += c;
        ::close(from_child[0]);
        EXPECT_EQ(said, "held");
    }
    ~lock_holder() { end(); }

    // A clean end: standard input closes, the helper returns.
    void end()
    {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
        reap();
    }
    // A crash: killed where it stands, its lock still taken.
    void kill()
    {
        ::kill(pid_, SIGKILL);
        reap();
    }

private:
    void reap()
    {
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int input_ = -1;
};

}  // namespace

TEST(InstanceLock, OneHolderAtATimeInTheSameProcessToo)
{
    scratch_dir dir("tavrix_lock");
    {
        const instance_lock first("state/deep/folder");
        EXPECT_EQ(first.result(), outcome::taken) << first.problem();
        EXPECT_TRUE(fs::is_regular_file("state/deep/folder/tavrix-programmer.lock"));
        const instance_lock second("state/deep/folder");
        EXPECT_EQ(second.result(), outcome::already_running);
        EXPECT_EQ(second.problem(), "");
        EXPECT_EQ(instance_lock("elsewhere").result(), outcome::taken) << "one lock per folder";
    }
    EXPECT_EQ(instance_lock("state/deep/folder").result(), outcome::taken) << "released with its holder";
}

TEST(InstanceLock, AnotherProcessHoldsItUntilItEndsCleanlyOrCrashes)
{
    scratch_dir dir("tavrix_lock");
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "killed" : "ended");
        lock_holder holder("state");
        EXPECT_EQ(instance_lock("state").result(), outcome::already_running);
        if (crash)
            holder.kill();
        else
            holder.end();
        EXPECT_EQ(instance_lock("state").result(), outcome::taken);
    }
}

TEST(InstanceLock, ALinkAtTheLockPathIsReplacedNotFollowed)
{
    scratch_dir dir("tavrix_lock");
    fs::create_directories("state");
    fs::create_symlink(dir.path() / "elsewhere", "state/tavrix-programmer.lock");
    const instance_lock lock("state");
    EXPECT_EQ(lock.result(), outcome::taken) << lock.problem();
    EXPECT_FALSE(fs::exists("elsewhere")) << "nothing created where the link led";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("state/tavrix-programmer.lock")));
}

TEST(InstanceLock, AFolderThatCannotHoldTheFileStillHasTheLockByName)
{
    scratch_dir dir("tavrix_lock");
    write_file("occupied", "a file where the state folder would be");
    {
        const instance_lock first("occupied/state");
        EXPECT_EQ(first.result(), outcome::taken) << first.problem();
        EXPECT_EQ(instance_lock("occupied/state").result(), outcome::already_running);
    }
    // No folder at all: nothing to name a lock after, and no run.
    const instance_lock none("");
    EXPECT_EQ(none.result(), outcome::unavailable);
    EXPECT_EQ(none.problem(), "no state folder (HOME is not set)");
}

// The lock by name alone still tells who runs, for the whole program and for each thing, and
// never stops a run on another thing.
TEST(InstanceLock, AStateFolderDeletedOrReplacedWhileARunHoldsItLetsNoSecondRunIn)
{
    scratch_dir dir("tavrix_lock");
    for (const std::string what : {"", "bridge 1-1.4"}) {
        SCOPED_TRACE("held: \"" + what + "\"");
        lock_holder holder("state", what);
        fs::remove_all("state");
        EXPECT_EQ(instance_lock("state", what).result(), outcome::already_running) << "folder deleted";
        EXPECT_EQ(instance_lock("state", "bridge 1-1.5").result(), outcome::taken) << "another bridge";
        fs::remove_all("state");
        write_file("state", "a file where the folder was");
        EXPECT_EQ(instance_lock("state", what).result(), outcome::already_running) << "a file in its place";
        holder.kill();
        fs::remove("state");
        EXPECT_EQ(instance_lock("state", what).result(), outcome::taken);
    }
}

// What a lock names: one program at a time on the same thing (by another process, or by a second
// lock in the same one), programs on different things side by side, and the whole program's lock
// beside them as before. Any text names a lock file safely.
TEST(InstanceLock, EachThingHasALockOfItsOwn)
{
    scratch_dir dir("tavrix_lock");
    const std::string odd = "radio ../../etc/x C:\\COM7 \"*?<>|\n";
    const struct {
        std::string held, asked;
        outcome expected;
    } cases[] = {
        {"bridge 1-1.4", "bridge 1-1.4", outcome::already_running},
        {"bridge 1-1.4", "bridge 1-1.5", outcome::taken},
        {"radio COM7 COM8", "radio COM7 COM8", outcome::already_running},
        {"radio COM7 COM8", "radio COM7 COM9", outcome::taken},
        {"radio COM7 COM8", "bridge 1-1.4", outcome::taken},
        {odd, odd, outcome::already_running},
        {odd, "bridge 1-1.4", outcome::taken},
        {"", "", outcome::already_running},
        {"", "bridge 1-1.4", outcome::taken},
        {"bridge 1-1.4", "", outcome::taken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("held: \"" + c.held + "\", asked: \"" + c.asked + "\"");
        {
            lock_holder holder("state", c.held);
            const instance_lock asked("state", c.asked);
            EXPECT_EQ(asked.result(), c.expected) << asked.problem();
        }
        {
            const instance_lock held("state", c.held);
            ASSERT_EQ(held.result(), outcome::taken) << held.problem();
            EXPECT_EQ(instance_lock("state", c.asked).result(), c.expected);
        }
        EXPECT_EQ(instance_lock("state", c.asked).result(), outcome::taken) << "released with its holder";
    }
    // Every lock file in the state folder itself: the whole program's as it always was, each
    // thing's named by its hash.
    const std::regex lock_name(R"(tavrix-programmer(-[0-9a-f]{32})?\.lock)");
    int things = 0;
    for (const auto& e : fs::directory_iterator("state")) {
        EXPECT_TRUE(std::regex_match(e.path().filename().string(), lock_name)) << e.path();
        EXPECT_TRUE(e.is_regular_file()) << e.path();
        things += e.path().filename() != "tavrix-programmer.lock";
    }
    EXPECT_EQ(things, 5) << "bridge 1-1.4, bridge 1-1.5, two radios and the odd one";
    EXPECT_TRUE(fs::is_regular_file("state/tavrix-programmer.lock"));
}
