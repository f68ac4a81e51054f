// Console input that keeps an eye on another descriptor while it waits: the
// prompt, news in between, and lines typed before or after the news.

#include <stdio_ext.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_support.h"
#include "platform/console.h"

namespace velmo {
namespace {

using support::ConsoleCapture;

/// Standard input from a pipe whose write end the test holds, and a second
/// pipe standing for the news; both restored at the end.
class WatchedInput : public ::testing::Test {
  protected:
    void SetUp() override {
        int input[2];
        int news[2];
        ASSERT_EQ(pipe(input), 0);
        ASSERT_EQ(pipe(news), 0);
        saved_stdin_ = dup(STDIN_FILENO);
        dup2(input[0], STDIN_FILENO);
        close(input[0]);
        typing_ = input[1];
        news_read_ = news[0];
        news_write_ = news[1];
        __fpurge(stdin);
        clearerr(stdin);
        current = this;
    }
    void TearDown() override {
        dup2(saved_stdin_, STDIN_FILENO);
        close(saved_stdin_);
        __fpurge(stdin);
        clearerr(stdin);
        for (int fd : {typing_, news_read_, news_write_}) {
            close(fd);
        }
        current = nullptr;
    }

    void type(const std::string& text) {
        ASSERT_EQ(write(typing_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void tell(char news) { ASSERT_EQ(write(news_write_, &news, 1), 1); }

    static int watched() { return current->news_read_; }
    /// Takes one piece of news and prints it; the user answers after it.
    static bool on_news() {
        char news = 0;
        EXPECT_EQ(read(current->news_read_, &news, 1), 1);
        ++current->news_seen_;
        if (news == 'q') {
            return false;
        }
        print_line(std::string("\nnews ") + news);
        current->type(current->answer_after_news_);
        return true;
    }

    static WatchedInput* current;
    int saved_stdin_ = -1;
    int typing_ = -1, news_read_ = -1, news_write_ = -1;
    std::atomic<int> news_seen_ = 0;
    std::string answer_after_news_ = "3\n";
};

WatchedInput* WatchedInput::current = nullptr;

// Catches news that goes untold while the user thinks, or a prompt that is not
// shown again after it.
TEST_F(WatchedInput, TellsNewsThenAsksAgain) {
    tell('a');
    ConsoleCapture console;
    std::string line = read_line_watching("\n>> ", watched, on_news);
    EXPECT_EQ(console.finish(), "\n>> \nnews a\n\n>> ");
    EXPECT_EQ(line, "3");
    EXPECT_EQ(news_seen_, 1);
}

// Catches a prompt shown again for news that printed nothing.
TEST_F(WatchedInput, QuietNewsKeepsThePrompt) {
    tell('q');
    ConsoleCapture console;
    std::thread typist([&] {
        while (news_seen_ == 0) {
            usleep(1000);
        }
        type("1\n");
    });
    std::string line = read_line_watching("\n>> ", watched, on_news);
    typist.join();
    EXPECT_EQ(console.finish(), "\n>> ");
    EXPECT_EQ(line, "1");
}

// Catches a typed line that waits behind news, or one lost to it.
TEST_F(WatchedInput, ALineTypedFirstIsTakenFirst) {
    type("2\n");
    tell('a');
    ConsoleCapture console;
    EXPECT_EQ(read_line_watching("\n>> ", watched, on_news), "2");
    EXPECT_EQ(console.finish(), "\n>> ");
    EXPECT_EQ(news_seen_, 0);
}

// Catches a line that stdio already read ahead being left waiting for news:
// the descriptor is empty, the line is in the buffer.
TEST_F(WatchedInput, ALineReadAheadIsTakenWithoutWaiting) {
    type("1\n2\n");
    ConsoleCapture console;
    EXPECT_EQ(read_line(">> "), "1");
    tell('a');
    EXPECT_EQ(read_line_watching(">> ", watched, on_news), "2");
    EXPECT_EQ(console.finish(), ">> >> ");
    EXPECT_EQ(news_seen_, 0);
}

// Catches a watch that stands in the way when there is nothing to watch.
TEST_F(WatchedInput, WithoutAWatchItReadsAsReadLine) {
    type("4\n");
    ConsoleCapture console;
    EXPECT_EQ(read_line_watching(
                  "\n>> ", [] { return -1; }, on_news),
              "4");
    EXPECT_EQ(console.finish(), "\n>> ");
}

}  // namespace
}  // namespace velmo
