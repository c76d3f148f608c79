// The built-in commands a window's exec runs: Del, Put and Get.
#include <cstdio>

#include "blanks.h"
#include "editor.h"
#include "utf8.h"

namespace headless {

// Returns nullopt on success, else the error text. Del closes the window, so a caller must not use
// w afterwards; do_exec copies the id first for its reply.
std::optional<std::string> Editor::run(Window &w, std::string_view command, ClientId origin) {
	std::string_view cmd = trim_blanks(command);
	if (cmd == "Del") {
		close_window(w);
		return std::nullopt;
	}
	if (cmd == "Put") {
		std::string why;
		if (!write_file(w.name, w.text, why))
			return why;
		return std::nullopt;
	}
	if (cmd == "Get")
		return get(w, origin);
	return "unknown command " + std::string(cmd);
}

void Editor::close_window(Window &w) {
	// Sent before the close, while w still supplies id, name and masks; the client that ran Del is
	// not excepted.
	for (auto [id, mask] : w.masks) {
		if (!(mask & WEdestroy))
			continue;
		auto it = clients_.find(id);
		if (it == clients_.end())
			continue;
		Msg ev{};
		msg_fill(&ev, WEdestroy, w.id, nr, 0, w.name.c_str());
		send(*it->second, ev);
	}
	windows_.close(w.id);
}

std::optional<std::string> Editor::get(Window &w, ClientId origin) {
	std::u16string text;
	std::string why;
	if (w.name.empty())
		return "no file name";
	if (read_file(w.name, text, why) != FileRead::ok)
		return why;
	// The last check before anything changes, so a failed Get leaves text and dot alone.
	if (!windows_.fits(w.text.size(), text.size()))
		return "out of room for text";
	// Taken before the replace changes the size: when 10 characters become 4, watchers get range 0
	// to 10 with 4 new characters.
	Range old{0, uint32_t(w.text.size())};
	windows_.replace(w, 0, w.text.size(), text);
	w.dot = {0, 0};
	if (watcher(w, WEreplace, origin))
		notify_replace(w, old, 0, text.size(), origin);
	return std::nullopt;
}

} // namespace headless
