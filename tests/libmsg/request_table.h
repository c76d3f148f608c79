// Every request of the library once, made on a window the test chooses,
// with the message it must put on the wire: one table for the suites that
// go through all of them (the wire fields, failures that leave the outputs
// alone, window ids the wire cannot carry).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "libmsg.h"

namespace request_table {

inline char text[] = "some text";
inline char name[] = "/usr/ann/notes";

// Outputs hold sentinels, so that a request that writes through them on
// failure is caught.  w starts as the window the request is made on.
struct Outputs {
	explicit Outputs(int window = 7) : w(window), window_(window) {}
	// A text a request handed over is released.
	~Outputs() {
		if (str != reinterpret_cast<char *>(&str))
			free(str);
	}
	Outputs(const Outputs &) = delete;
	Outputs &operator=(const Outputs &) = delete;
	char *str = reinterpret_cast<char *>(&str); // a pointer no request gives
	int id = -5;
	int w;
	Range r{3, 9};
	char buf[8] = "#######"; // room for the read's range below

	bool untouched() const {
		return str == reinterpret_cast<const char *>(&str) && id == -5 && w == window_
		       && r.p0 == 3 && r.p1 == 9 && std::string(buf) == "#######";
	}

private:
	int window_;
};

struct Request {
	const char *what;
	// Makes the request on the window in o.w, its outputs into o.
	std::function<char *(Handle *, Outputs &)> call;
	// What it sends besides the window: list and new name none (0 goes out).
	bool names_window;
	Mtype t;
	Range r;
	uint16_t flag;
	std::string s;
};

inline const std::vector<Request> &every_request() {
	static const std::vector<Request> all = {
		{"list", [](Handle *h, Outputs &o) { return rpc_list(h, &o.str); }, false, WMlist,
	         nr, 0, ""},
		{"new", [](Handle *h, Outputs &o) { return rpc_new(h, name, &o.id, 1); }, false,
	         WMnew, nr, 1, name},
		{"read",
	         [](Handle *h, Outputs &o) {
			 return rpc_read(h, o.w, Range{3, 5}, o.buf);
		 },
	         true,
	         WMread,
	         {3, 5},
	         0,
	         ""},
		{"goto",
	         [](Handle *h, Outputs &o) { return rpc_goto(h, &o.w, &o.r, text, true); },
	         true,
	         WMgoto,
	         {3, 9},
	         1,
	         text},
		{"getname", [](Handle *h, Outputs &o) { return rpc_getname(h, o.w, &o.str); }, true,
	         WMgetname, nr, 0, ""},
		{"gettools", [](Handle *h, Outputs &o) { return rpc_gettools(h, o.w, &o.str); },
	         true, WMgettools, nr, 0, ""},
		{"replace",
	         [](Handle *h, Outputs &o) {
			 return rpc_replace(h, o.w, Range{3, 9}, text);
		 },
	         true,
	         WMreplace,
	         {3, 9},
	         0,
	         text},
		{"exec", [](Handle *h, Outputs &o) { return rpc_exec(h, o.w, text); }, true, WMexec,
	         nr, 0, text},
		{"attach",
	         [](Handle *h, Outputs &o) { return rpc_attach(h, o.w, WEexec | WEreplace); }, true,
	         WMattach, nr, WEexec | WEreplace, ""},
		{"setname", [](Handle *h, Outputs &o) { return rpc_setname(h, o.w, name); }, true,
	         WMsetname, nr, 0, name},
		{"settools", [](Handle *h, Outputs &o) { return rpc_settools(h, o.w, text); }, true,
	         WMsettools, nr, 0, text},
	};
	return all;
}

} // namespace request_table
