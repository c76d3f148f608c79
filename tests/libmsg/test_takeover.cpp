// Another user trying to come between a client and the editor: a socket
// planted where the editor will connect, a private directory renamed away
// under a TMPDIR that everyone may write to, and a relative TMPDIR that
// would give a name the editor cannot find.  The other user is a forked
// child that drops to nobody, so these need root.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libmsg.h"
#include "process.h"
#include "raw_read.h"
#include "socket.h"
#include "tempdir.h"
#include "users.h"

namespace {

namespace fs = std::filesystem;
using testing_support::becomenobody;
using testing_support::EnvVar;
using testing_support::listening_socket;
using testing_support::Process;
using testing_support::TempDir;

// The socket name a client wrote into the FIFO, waiting up to 5 s.
std::string nameinfifo(int reader) { return testing_support::read_once(reader, 5000); }

// A rendezvous directory and FIFO of the test's own; the client's TMPDIR
// is tmp, writable by everyone and without the sticky bit.
struct Rendezvous {
	Rendezvous() {
		chmod(dir.path().c_str(), 0755);
		fs::create_directory(tmp);
		chmod(tmp.c_str(), 0777);
		mkfifo(fifo.c_str(), 0600);
		reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
	}
	~Rendezvous() { close(reader); }
	TempDir dir{"takeover-test"};
	std::string tmp = dir / "tmp", fifo = dir / "fifo";
	EnvVar quibfifo{"QUIBFIFO", fifo}, tmpdir{"TMPDIR", tmp};
	int reader = -1;
};

TEST(Takeover, EditorDoesNotSpeakToAnotherUsersListener) {
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to play another user";
	Rendezvous rv;
	const std::string planted = rv.tmp + "/planted";
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	Process intruder([&] {
		if (!becomenobody())
			return 99;
		int l = listening_socket(planted, 4);
		if (l < 0 || write(ready[1], "x", 1) != 1)
			return 1;
		pollfd p{l, POLLIN, 0};
		if (poll(&p, 1, 5000) != 1)
			return 2; // the editor never came: fine, but the test wants it
		int c = accept(l, nullptr, nullptr);
		// Whatever it sends, the editor's end must already be closed.
		char b;
		return read(c, &b, 1) == 0 ? 0 : 3;
	});
	char b;
	ASSERT_EQ(read(ready[0], &b, 1), 1);
	std::string name = planted;
	errno = 0;
	EXPECT_EQ(quib_connect(name.data(), int(name.size())), -1);
	EXPECT_EQ(errno, EPERM);
	ASSERT_TRUE(intruder.wait(5000));
	EXPECT_EQ(intruder.exit_code(), 0);
	close(ready[0]), close(ready[1]);
}

// The attack: once the client's name is in the FIFO, another user renames
// the private directory away and listens at the same path.  The client must
// notice at once instead of waiting for an editor that went elsewhere.
TEST(Takeover, ClientNoticesItsDirectorySwapped) {
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to play another user";
	Rendezvous rv;
	Process client([] {
		return client_connect() < 0 && client_connect_failure() == CONNECT_ETAMPERED ? 0
		                                                                             : 1;
	});
	std::string name = nameinfifo(rv.reader);
	ASSERT_FALSE(name.empty());
	std::string privdir = fs::path(name).parent_path().string();

	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	Process intruder([&] {
		if (!becomenobody())
			return 99;
		if (rename(privdir.c_str(), (rv.tmp + "/away").c_str()) < 0
		    || mkdir(privdir.c_str(), 0700) < 0 || listening_socket(name, 4) < 0)
			return 1;
		if (write(ready[1], "x", 1) != 1)
			return 2;
		pause();
		return 0;
	});
	char b;
	ASSERT_EQ(read(ready[0], &b, 1), 1);
	close(ready[0]), close(ready[1]);
	// The editor's half: the planted socket is refused.
	EXPECT_EQ(quib_connect(name.data(), int(name.size())), -1);
	ASSERT_TRUE(client.wait(3000)) << "the client waited on after its directory was swapped";
	EXPECT_EQ(client.exit_code(), 0);
	EXPECT_NE(client.err.find(privdir + " was changed by someone else"), std::string::npos)
		<< client.err;
	// The intruder's directory and socket are left alone.
	EXPECT_TRUE(fs::exists(name));
}

TEST(Takeover, RelativeTmpdirGivesAnAbsoluteName) {
	Rendezvous rv;
	EnvVar relative("TMPDIR", "tmp");
	Process client([&] {
		if (chdir(rv.dir.path().c_str()) < 0)
			return 99;
		int fd = client_connect();
		return fd >= 0 && write(fd, "ok", 2) == 2 ? 0 : 1;
	});
	std::string name = nameinfifo(rv.reader);
	ASSERT_FALSE(name.empty());
	EXPECT_EQ(name.rfind(rv.tmp + "/", 0), 0u) << name;
	// The editor runs elsewhere and still finds it.
	int fd = quib_connect(name.data(), int(name.size()));
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(client.wait(5000));
	EXPECT_EQ(client.exit_code(), 0) << client.err;
	close(fd);
}

} // namespace
