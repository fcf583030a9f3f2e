// The boards' locks on POSIX (platform/posix/board_lock.cpp) and the bus path check that
// consults them (platform/portable/usb_bus_path.cpp): a lock another process holds names
// it and dies with it; a shared folder's planted links and special files are not taken.
#include "platform/board_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/usb_bus_path.h"

namespace {

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A lock folder of the test's own, named by CORVELL_LOCK_DIR, and a child process that
// takes a board's lock and holds it until it is killed.
class BoardLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvell-locks-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ASSERT_EQ(setenv("CORVELL_LOCK_DIR", folder_.c_str(), 1), 0);
    }

    void TearDown() override {
        end_holder();
        platform::board_lock_release_all();
        platform::usb_set_held_board("");
        platform::usb_clear_busy_skip();
        unsetenv("CORVELL_LOCK_DIR");
        std::system(("rm -rf '" + folder_ + "'").c_str());
    }

    // Starts a child that holds the lock of `bus_path`; its pid once it holds it.
    pid_t hold_elsewhere(const std::string &bus_path) {
        int ready[2];
        if (pipe(ready) != 0) {
            return -1;
        }
        holder_ = fork();
        if (holder_ == 0) {
            close(ready[0]);
            std::string why;
            const bool taken =
                platform::board_lock_take(bus_path, &why) == platform::BoardLockTake::taken;
            const char answer = taken ? 'y' : 'n';
            (void)!write(ready[1], &answer, 1);
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char answer = 0;
        const bool held = read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
        return held ? holder_ : -1;
    }

    void end_holder() {
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
            holder_ = -1;
        }
    }

    std::string file(const std::string &bus_path) const {
        return folder_ + "/corvell-usb-" + bus_path + ".lock";
    }

    std::string folder_;
    pid_t holder_ = -1;
};

TEST_F(BoardLockTest, AnotherProcessesLockNamesItsHolderAndDiesWithIt) {
    const pid_t holder = hold_elsewhere("1-2.3");
    ASSERT_GT(holder, 0);
    const std::string named = "(pid " + std::to_string(holder) + ")";
    std::string who;
    EXPECT_TRUE(platform::board_lock_held_elsewhere("1-2.3", &who));
    EXPECT_NE(who.find(named), std::string::npos) << who;
    who.clear();
    EXPECT_EQ(platform::board_lock_take("1-2.3", &who), platform::BoardLockTake::busy);
    EXPECT_NE(who.find(named), std::string::npos) << who;
    // Another board is free.
    EXPECT_EQ(platform::board_lock_take("1-2.4", &who), platform::BoardLockTake::taken);

    // Killed, the holder leaves its file but not its lock.
    end_holder();
    ASSERT_EQ(access(file("1-2.3").c_str(), F_OK), 0);
    EXPECT_FALSE(platform::board_lock_held_elsewhere("1-2.3", &who));
    EXPECT_EQ(platform::board_lock_take("1-2.3", &who), platform::BoardLockTake::taken);
    // Taken again by its holder, and not held "elsewhere" for it; the file names it.
    EXPECT_EQ(platform::board_lock_take("1-2.3", &who), platform::BoardLockTake::taken);
    EXPECT_FALSE(platform::board_lock_held_elsewhere("1-2.3", &who));
    std::string name = read_all("/proc/self/comm");
    EXPECT_EQ(read_all(file("1-2.3")), std::to_string(getpid()) + " " + name);

    // Let go, another process takes it.
    platform::board_lock_release_all();
    EXPECT_GT(hold_elsewhere("1-2.3"), 0);
}

// In a folder every user may write to, a link or a special file planted under a lock's
// name is never followed or opened for a lock (nor does a FIFO hang the run).
TEST_F(BoardLockTest, PlantedLinksAndSpecialFilesAreNotTaken) {
    const std::string target = folder_ + "/victim";
    {
        std::ofstream out(target);
        out << "keep\n";
    }
    ASSERT_EQ(symlink(target.c_str(), file("1-1").c_str()), 0);
    ASSERT_EQ(mkfifo(file("1-2").c_str(), 0666), 0);
    ASSERT_EQ(mkdir(file("1-3").c_str(), 0755), 0);
    for (const char *bus_path : {"1-1", "1-2", "1-3"}) {
        std::string why;
        EXPECT_EQ(platform::board_lock_take(bus_path, &why), platform::BoardLockTake::failed)
            << bus_path;
        EXPECT_NE(why.find(file(bus_path)), std::string::npos) << why;
        EXPECT_FALSE(platform::board_lock_held_elsewhere(bus_path, &why)) << bus_path;
    }
    EXPECT_EQ(read_all(target), "keep\n");
    // A name that is not a bus path never becomes a file name.
    std::string why;
    EXPECT_EQ(platform::board_lock_take("../1-1", &why), platform::BoardLockTake::failed);
    EXPECT_EQ(platform::board_lock_take("", &why), platform::BoardLockTake::failed);
}

// A file made for a lock lets every user open it to lock it, and none but its maker change
// it, whatever the umask.
TEST_F(BoardLockTest, LockFileIsReadableByAllAndWritableByItsMakerOnly) {
    const mode_t before = umask(077);
    std::string why;
    const platform::BoardLockTake taken = platform::board_lock_take("2-1", &why);
    umask(before);
    ASSERT_EQ(taken, platform::BoardLockTake::taken) << why;
    struct stat st;
    ASSERT_EQ(lstat(file("2-1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The bus path check skips a board another process holds, and keeps it for the open's
// message; once this process holds a board, only that one is considered.
TEST_F(BoardLockTest, BusPathCheckSkipsBoardsHeldElsewhereAndKeepsToTheHeldOne) {
    platform::usb_set_bus_path_filter("");
    const pid_t holder = hold_elsewhere("1-1");
    ASSERT_GT(holder, 0);
    std::string path;
    std::string who;
    EXPECT_FALSE(platform::usb_busy_skipped(&path, &who));
    EXPECT_FALSE(platform::usb_bus_path_allowed("1-1"));
    ASSERT_TRUE(platform::usb_busy_skipped(&path, &who));
    EXPECT_EQ(path, "1-1");
    EXPECT_NE(who.find("(pid " + std::to_string(holder) + ")"), std::string::npos) << who;
    EXPECT_TRUE(platform::usb_bus_path_allowed("1-2"));
    platform::usb_clear_busy_skip();
    EXPECT_FALSE(platform::usb_busy_skipped(&path, &who));

    platform::usb_set_held_board("1-2");
    EXPECT_TRUE(platform::usb_bus_path_allowed("1-2"));
    EXPECT_FALSE(platform::usb_bus_path_allowed("1-3"));
    // -usb-path still rules.
    platform::usb_set_bus_path_filter("1-3");
    EXPECT_FALSE(platform::usb_bus_path_allowed("1-2"));
    platform::usb_set_bus_path_filter("");
}

}  // namespace
