// Who the test runs as, and the other user that tests play (as root) in a
// forked child: the peer a listener or an editor must refuse.
#pragma once

#include <string>

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

namespace testing_support {

constexpr uid_t NOBODY = 65534;

// Drops the calling (forked) process to nobody, groups and all; false if
// that failed.
inline bool becomenobody() {
	return setgroups(0, nullptr) == 0 && setgid(NOBODY) == 0 && setuid(NOBODY) == 0;
}

// Our login name, "" without a password entry.
inline std::string login() {
	const passwd *pw = getpwuid(getuid());
	return pw ? pw->pw_name : "";
}

} // namespace testing_support
