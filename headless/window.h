// The editor's windows: identity, name, tools, text, selection, and the
// event masks of the clients watching each one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "client_id.h"
#include "libmsg.h"
#include "text.h"

namespace headless {

// A window holds at most this many characters, so that reading all of it
// fits in one message of at most MAXMSGSIZE bytes.
constexpr size_t MAX_WINDOW_TEXT = 64u << 20;
static_assert(MAX_WINDOW_TEXT * UTFmax + HEADERSIZE + 1 <= size_t(MAXMSGSIZE));

// All windows together hold at most this many characters (2 GiB of text).
constexpr size_t MAX_TOTAL_TEXT = 1u << 30;

// Window ids travel in 16 bits and are never reused.
constexpr Id MAX_WINDOW_ID = 65535;

// Names are file names; tools a line of commands.  Both are bounded so
// that what windows hold besides their text stays small.
constexpr size_t MAX_NAME = 4096;
constexpr size_t MAX_TOOLS = 1 << 16;

constexpr const char *DEFAULT_TOOLS = "Del Put Get";

struct Window {
	Id id;
	std::string name; // changed through WindowTable::rename only
	std::string tools = DEFAULT_TOOLS;
	Text text;
	Range dot{0, 0};
	bool backup = false;
	std::map<ClientId, unsigned short> masks; // watchers, with their event bits
};

class WindowTable {
public:
	// A new empty window, or nothing when the ids are used up.
	Window *create(std::string name);
	Window *find(Id id);
	Window *find_by_name(const std::string &name); // lowest id of that name
	void rename(Window &w, std::string name);
	void close(Id id);
	const std::map<Id, std::unique_ptr<Window>> &all() const { return windows_; }

	// Room left for text, counting every window; replace keeps it current.
	bool fits(size_t now, size_t after) const;
	void replace(Window &w, size_t p0, size_t p1, std::u16string_view s);
	// The same with n characters given as UTF-8 (n from utf8_count); true
	// when the bytes are the UTF-8 form of what was stored.
	bool replace_utf8(Window &w, size_t p0, size_t p1, std::string_view bytes, size_t n);
	// The same with n characters staged for the change (see StagedText).
	void replace_staged(Window &w, size_t p0, size_t p1, StagedText &staged, size_t n);
	// Called after every change to a window's text, with the characters
	// p0 up to p1 replaced and the number that replaced them.
	void on_change(std::function<void(Window &, size_t p0, size_t p1, size_t n)> f) {
		changed_ = std::move(f);
	}

private:
	void account(Window &w, size_t p0, size_t p1, size_t n);

	std::map<Id, std::unique_ptr<Window>> windows_;
	std::map<std::string, std::set<Id>, std::less<>> by_name_;
	Id next_id_ = 1;
	size_t total_text_ = 0;
	std::function<void(Window &, size_t, size_t, size_t)> changed_;
};

// Reads the regular file at path as UTF-8 into text.  Anything but ok
// comes with the reason in error.
enum class FileRead { ok, unreadable, too_large };
FileRead read_file(const std::string &path, std::u16string &text, std::string &error);

// Writes the text as UTF-8 to path: into a new file beside it, flushed to
// disk and renamed over the old one (whose permissions it keeps), so that a
// failure leaves the old file whole.  A name that is a symbolic link writes
// the file it points to; one that is no regular file is refused.
bool write_file(const std::string &path, Text &text, std::string &error);

} // namespace headless
