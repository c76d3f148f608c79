#include "window.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "utf8.h"

namespace headless {

Window *WindowTable::create(std::string name) {
	if (next_id_ > MAX_WINDOW_ID)
		return nullptr;
	auto w = std::make_unique<Window>();
	w->id = next_id_++;
	w->name = std::move(name);
	Window *p = w.get();
	by_name_[p->name].insert(p->id);
	windows_[p->id] = std::move(w);
	return p;
}

void WindowTable::rename(Window &w, std::string name) {
	auto it = by_name_.find(w.name);
	it->second.erase(w.id);
	if (it->second.empty())
		by_name_.erase(it);
	w.name = std::move(name);
	by_name_[w.name].insert(w.id);
}

Window *WindowTable::find(Id id) {
	auto it = windows_.find(id);
	return it == windows_.end() ? nullptr : it->second.get();
}

Window *WindowTable::find_by_name(const std::string &name) {
	auto it = by_name_.find(name);
	return it == by_name_.end() ? nullptr : find(*it->second.begin());
}

void WindowTable::close(Id id) {
	auto it = windows_.find(id);
	if (it == windows_.end())
		return;
	total_text_ -= it->second->text.size();
	auto named = by_name_.find(it->second->name);
	named->second.erase(id);
	if (named->second.empty())
		by_name_.erase(named);
	windows_.erase(it);
}

bool WindowTable::fits(size_t now, size_t after) const {
	return after <= MAX_WINDOW_TEXT && total_text_ - now + after <= MAX_TOTAL_TEXT;
}

void WindowTable::replace(Window &w, size_t p0, size_t p1, std::u16string_view s) {
	account(w, p0, p1, s.size());
	w.text.replace(p0, p1, s);
	if (changed_)
		changed_(w, p0, p1, s.size());
}

bool WindowTable::replace_utf8(Window &w, size_t p0, size_t p1, std::string_view bytes, size_t n) {
	account(w, p0, p1, n);
	bool exact = w.text.replace_utf8(p0, p1, bytes, n);
	if (changed_)
		changed_(w, p0, p1, n);
	return exact;
}

void WindowTable::replace_staged(Window &w, size_t p0, size_t p1, StagedText &staged, size_t n) {
	account(w, p0, p1, n);
	w.text.replace_staged(p0, p1, staged, n);
	if (changed_)
		changed_(w, p0, p1, n);
}

// Keeps the total and the selection in step with a replace of p0..p1 by
// len characters.
void WindowTable::account(Window &w, size_t p0, size_t p1, size_t len) {
	total_text_ = total_text_ - (p1 - p0) + len;
	// The selection follows the text around it.  An edge inside the
	// replaced range, both ends included, goes to the new text's start (the
	// selection's start) or end (its end), so an insert at an empty
	// selection selects the new text.  Window texts are bounded well inside
	// the wire's 32-bit positions and counts.
	Range replaced = range(uint32_t(p0), uint32_t(p1));
	w.dot = {ladjust(w.dot.p0, replaced, int32_t(len)),
	         radjust(w.dot.p1, replaced, int32_t(len))};
}

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
	int fd;
	~Fd() {
		if (fd >= 0)
			::close(fd);
	}
};

std::string reason(const std::string &what, const std::string &path) {
	return what + " " + path + ": " + strerror(errno);
}

} // namespace

FileRead read_file(const std::string &path, std::u16string &text, std::string &error) {
	// O_NONBLOCK: a FIFO or device given as a name must not stall the editor.
	Fd f{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
	if (f.fd < 0) {
		error = reason("cannot read", path);
		return FileRead::unreadable;
	}
	struct stat st;
	if (fstat(f.fd, &st) != 0) {
		error = reason("cannot read", path);
		return FileRead::unreadable;
	}
	if (!S_ISREG(st.st_mode)) {
		error = "cannot read " + path + ": not a regular file";
		return FileRead::unreadable;
	}
	// Every character takes at least one byte, so a file this large cannot
	// fit; a smaller one is checked again once decoded.
	if (size_t(st.st_size) > MAX_WINDOW_TEXT * 4) {
		error = "cannot read " + path + ": file too large";
		return FileRead::too_large;
	}
	std::string bytes;
	char chunk[1 << 16];
	for (;;) {
		ssize_t got = read(f.fd, chunk, sizeof chunk);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0) {
			error = reason("cannot read", path);
			return FileRead::unreadable;
		}
		if (got == 0)
			break;
		if (bytes.size() + size_t(got) > MAX_WINDOW_TEXT * 4) {
			error = "cannot read " + path + ": file too large";
			return FileRead::too_large;
		}
		bytes.append(chunk, size_t(got));
	}
	text.clear();
	utf8_decode(bytes, text);
	if (text.size() > MAX_WINDOW_TEXT) {
		error = "cannot read " + path + ": file too large";
		return FileRead::too_large;
	}
	return FileRead::ok;
}

namespace {

// While it lives, a write past the file size limit fails with EFBIG instead
// of ending the editor with SIGXFSZ.
struct NoFileSizeSignal {
	struct sigaction old {};
	NoFileSizeSignal() {
		struct sigaction ignore {};
		ignore.sa_handler = SIG_IGN;
		sigaction(SIGXFSZ, &ignore, &old);
	}
	~NoFileSizeSignal() { sigaction(SIGXFSZ, &old, nullptr); }
};

bool write_all(int fd, std::string_view bytes) {
	while (!bytes.empty()) {
		ssize_t put = write(fd, bytes.data(), bytes.size());
		if (put < 0 && errno == EINTR)
			continue;
		if (put <= 0)
			return false;
		bytes.remove_prefix(size_t(put));
	}
	return true;
}

// Encoded a slice at a time, so a large window needs no copy of itself.
bool write_text(int fd, Text &text) {
	constexpr size_t SLICE = 1 << 20;
	std::string bytes;
	for (size_t p = 0; p < text.size(); p += SLICE) {
		bytes.clear();
		text.read_utf8(p, std::min(text.size(), p + SLICE), bytes);
		if (!write_all(fd, bytes))
			return false;
	}
	return true;
}

// A new file beside `target`, under a name no other writer picks: a dot,
// the file's own name, and a random suffix.
int create_beside(const std::string &target, std::string &temp) {
	size_t slash = target.rfind('/');
	std::string dir = slash == target.npos ? "" : target.substr(0, slash + 1);
	std::string base = slash == target.npos ? target : target.substr(slash + 1);
	for (int tries = 0; tries < 100; tries++) {
		unsigned char r[6];
		if (getentropy(r, sizeof r) != 0)
			return -1;
		char suffix[16];
		snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3],
		         r[4], r[5]);
		// A name of the longest length still gets its suffix.
		temp = dir + "." + base.substr(0, 200) + ".put-" + suffix;
		int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
		              0666);
		if (fd >= 0 || errno != EEXIST)
			return fd;
	}
	return -1;
}

} // namespace

bool write_file(const std::string &path, Text &text, std::string &error) {
	if (path.empty()) {
		error = "no file name";
		return false;
	}
	// A name that is a symbolic link writes the file it points to, in that
	// file's directory, so the link stays a link.
	std::string target = path;
	struct stat old;
	bool exists = stat(path.c_str(), &old) == 0;
	if (exists) {
		if (!S_ISREG(old.st_mode)) {
			error = "cannot write " + path + ": not a regular file";
			return false;
		}
		char *real = realpath(path.c_str(), nullptr);
		if (!real) {
			error = reason("cannot write", path);
			return false;
		}
		target = real;
		free(real);
	}
	// The text goes to a new file that replaces the old one only once it is
	// whole and on disk: a failure at any point leaves the old file as it was.
	NoFileSizeSignal quiet;
	std::string temp;
	Fd f{create_beside(target, temp)};
	if (f.fd < 0) {
		error = reason("cannot write", path);
		return false;
	}
	auto fail = [&] {
		error = reason("cannot write", path);
		int saved = errno;
		unlink(temp.c_str());
		errno = saved;
		return false;
	};
	// The old file's permissions carry over (the new one was made with the
	// umask's, as any new file).
	if (exists && fchmod(f.fd, old.st_mode & 07777) != 0)
		return fail();
	if (!write_text(f.fd, text) || fsync(f.fd) != 0)
		return fail();
	int fd = std::exchange(f.fd, -1);
	if (::close(fd) != 0 || rename(temp.c_str(), target.c_str()) != 0)
		return fail();
	// The rename itself reaches the disk with the directory.
	size_t slash = target.rfind('/');
	std::string dir = slash == target.npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
	Fd d{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
	if (d.fd >= 0)
		fsync(d.fd);
	return true;
}

} // namespace headless
