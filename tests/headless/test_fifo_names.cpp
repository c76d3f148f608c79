// Cutting names out of FIFO reads, against real listening sockets.
#include <cstdlib>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fifo_names.h"
#include "socket.h"
#include "tempdir.h"

namespace headless {
namespace {

class EditorNames : public ::testing::Test {
protected:
	void TearDown() override {
		for (int fd : fds)
			close(fd);
	}

	// A listening socket at dir/sub/sock, as clients make them; its path.
	std::string listener(const std::string &sub) {
		std::filesystem::create_directories(dir + "/" + sub);
		std::string path = dir + "/" + sub + "/sock";
		int fd = testing_support::listening_socket(path, 4);
		EXPECT_GE(fd, 0);
		fds.push_back(fd);
		return path;
	}

	// Feeds the bytes; the names that connected, in order.
	std::vector<std::string> feed(const std::string &bytes, bool more = false) {
		std::vector<std::string> got;
		splitter.feed(bytes, more, [&](std::string_view name) {
			std::string path(name);
			int fd = socket(AF_UNIX, SOCK_STREAM, 0);
			sockaddr_un a{};
			a.sun_family = AF_UNIX;
			if (path.size() >= sizeof a.sun_path) {
				close(fd);
				return false;
			}
			strcpy(a.sun_path, path.c_str());
			bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
			close(fd);
			if (ok)
				got.push_back(path);
			return ok;
		});
		return got;
	}

	testing_support::TempDir tmp{"headless-names"};
	std::string dir = tmp.path();
	std::vector<int> fds;
	NameSplitter splitter;
};

TEST_F(EditorNames, SplitsRunTogetherNamesAndSkipsDeadOnes) {
	std::string a = listener("a"), b = listener("b"), c = listener("c");
	std::string dead = dir + "/gone/sock";
	EXPECT_EQ(feed(a + b + dead + c), (std::vector<std::string>{a, b, c}));
	EXPECT_EQ(feed("junk" + a + b), (std::vector<std::string>{a, b}));
}

TEST_F(EditorNames, KeepsAnUnfinishedTailForTheNextRead) {
	std::string a = listener("a"), b = listener("b");
	std::string head = b.substr(0, 10), rest = b.substr(10);
	EXPECT_EQ(feed(a + head, true), std::vector<std::string>{a});
	EXPECT_EQ(feed(rest), std::vector<std::string>{b});
	// With the FIFO drained, a tail that connects to nothing is dropped.
	EXPECT_EQ(feed(head), std::vector<std::string>{});
	EXPECT_EQ(feed(a), std::vector<std::string>{a});
}

} // namespace
} // namespace headless
