// A real quib-headless process in a private temporary directory, for
// integration tests, with clients connected through the library: the
// shared editor process, and a fixture with one client.
#pragma once

#include <poll.h>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "editor.h"
#include "libmsg.h"
#include "owned.h"

// A text the library handed out, released at the end of its scope.
using Owned = OwnedText;

// The editor started with the given extra arguments.
class EditorProcess : public testing_support::Editor {
public:
	explicit EditorProcess(std::vector<std::string> args = {})
	    : Editor({.args = std::move(args), .prefix = "headless-test"}) {}
};

// An editor already started, for the many tests that need one client or two.
class EditorTest : public ::testing::Test {
protected:
	void SetUp() override {
		ASSERT_TRUE(ed.announced()) << ed.first_line;
		a = ed.connect();
		ASSERT_TRUE(a);
	}

	// Creates a window holding text; its id.
	int window(Handle *h, const std::string &name, const std::string &text) {
		int id = -1;
		EXPECT_EQ(rpc_new(h, name.c_str(), &id, 0), nullptr);
		if (!text.empty()) {
			EXPECT_EQ(rpc_replace(h, id, range(0, 0), text.c_str()), nullptr);
		}
		return id;
	}

	std::string read(Handle *h, int w, Range r) {
		std::vector<char> buf(UTFmax * (r.p1 > r.p0 ? r.p1 - r.p0 : 0) + 1);
		const char *e = rpc_read(h, w, r, buf.data());
		return e ? std::string("error: ") + e : std::string(buf.data());
	}

	EditorProcess ed;
	HandlePtr a;
};

// The error text of a request as a string ("" on success).
inline std::string err(const char *e) { return e ? e : ""; }

// The next event on h, waiting at most ms milliseconds for it to begin
// arriving; false if none came.
inline bool next_event(Handle *h, Msg *m, int ms = 5000) {
	if (rpc_wouldblock(h)) {
		pollfd p{rpc_fileno(h), POLLIN, 0};
		if (poll(&p, 1, ms) != 1)
			return false;
	}
	return rpc_event(h, m) == 0;
}
