// The shared files' lock within one program: the kernel's lock on its file in the state folder,
// held by the outermost holder of a kind, and threads taking turns.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "../support/scoped_env.h"
#include "../support/scratch_dir.h"
#include "diag.h"
#include "lock_file.h"
#include "shared_files_lock.h"

namespace fs = std::filesystem;

namespace {

class SharedFilesLock : public ::testing::Test {
protected:
    scratch_dir dir{"tavrix_shared"};
#ifdef _WIN32
    scoped_env state{"LOCALAPPDATA", dir.path().string().c_str()};
#else
    scoped_env state{"XDG_STATE_HOME", dir.path().string().c_str()};
#endif

    // Whether another opening of the lock file of `kind` finds it held (as another program would).
    static bool held(shared_files kind)
    {
        std::intptr_t handle = -1;
        std::string why;
        const auto found = lock_file::take(shared_files_lock::lock_path(log_folder(), kind), false, handle, why);
        EXPECT_NE(found, lock_file::result::unavailable) << why;
        if (found == lock_file::result::taken)
            lock_file::give_up(handle);
        return found == lock_file::result::held_elsewhere;
    }
};

}  // namespace

TEST_F(SharedFilesLock, TheOutermostHolderOfAKindHoldsItsFileUntilItEnds)
{
    {
        const shared_files_lock outer(shared_files::resource);
        EXPECT_TRUE(held(shared_files::resource));
        EXPECT_FALSE(held(shared_files::lines)) << "each kind has its own";
        {
            // Taken again on this thread (an unpacking within a step that holds it): no wait.
            const shared_files_lock inner(shared_files::resource);
            const shared_files_lock line(shared_files::lines);
            EXPECT_TRUE(held(shared_files::lines));
        }
        EXPECT_TRUE(held(shared_files::resource)) << "kept until the outermost holder ends";
        EXPECT_FALSE(held(shared_files::lines));
    }
    EXPECT_FALSE(held(shared_files::resource));
    EXPECT_TRUE(fs::is_regular_file(shared_files_lock::lock_path(log_folder(), shared_files::resource)));
}

TEST_F(SharedFilesLock, ThreadsOfOneProgramTakeTurns)
{
    // Each thread appends its number twice under the lock: taken in turn, the pairs never mix.
    std::vector<int> order;
    const auto take_turns = [&order](int who) {
        for (int i = 0; i < 200; ++i) {
            const shared_files_lock guard(shared_files::resource);
            order.push_back(who);
            std::this_thread::yield();
            order.push_back(who);
        }
    };
    std::vector<std::thread> threads;
    for (int who = 0; who < 4; ++who)
        threads.emplace_back(take_turns, who);
    for (auto& t : threads)
        t.join();
    ASSERT_EQ(order.size(), 1600u);
    for (size_t i = 0; i < order.size(); i += 2)
        EXPECT_EQ(order[i], order[i + 1]) << "at " << i;
}
