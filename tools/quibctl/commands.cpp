/*
 * Turns the words of a command line into requests to the editor. The table behind commands() ties
 * each name and its help to a do_ function, and find_command picks an entry by name. A do_
 * function first checks its arguments, throwing Failure(USAGE) on a bad one, then opens a Session,
 * makes its requests and prints the result. A new check belongs before the Session, so that a
 * usage error needs no editor. Failures travel as exceptions, so a text the library hands over
 * needs an owner before its request is checked.
 */
#include "commands.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <unistd.h>

#include "event_loop.h"
#include "input.h"
#include "output.h"
#include "session.h"
#include "window_text.h"

namespace quibctl {
namespace {

// --- arguments: everything is checked before a connection is made ---

struct Parsed {
	Args positional;
	std::set<std::string> flags;
	std::string mask; // --mask's value, for watch
	// Tells "--mask=" with an empty value, which parse_mask refuses, from no --mask at all, which
	// keeps the default.
	bool has_mask = false;
};

// Splits options from operands; "--" ends the options.
Parsed parse(const Args &args, std::initializer_list<const char *> flags, bool takes_mask = false) {
	Parsed p;
	bool options = true;
	for (size_t i = 0; i < args.size(); i++) {
		const std::string &a = args[i];
		// An option needs two dashes and at least one more character, so "-" and "-x" are
		// operands. After the first "--" every word is an operand, a second "--" included.
		if (!options || a.size() < 3 || a.compare(0, 2, "--") != 0) {
			if (options && a == "--")
				options = false;
			else
				p.positional.push_back(a);
			continue;
		}
		if (takes_mask && (a == "--mask" || a.compare(0, 7, "--mask=") == 0)) {
			if (a == "--mask") {
				if (i + 1 == args.size())
					throw Failure(USAGE, "--mask needs a value");
				// The next word is the value even if it begins with dashes, and i steps over it so
				// that it is not parsed again. A repeated --mask keeps the last value.
				p.mask = args[++i];
			} else {
				p.mask = a.substr(7);
			}
			p.has_mask = true;
			continue;
		}
		bool known = false;
		for (const char *f : flags)
			known = known || a == f;
		if (!known)
			throw Failure(USAGE, "unknown option " + a);
		p.flags.insert(a);
	}
	return p;
}

void want_operands(const Parsed &p, size_t least, size_t most) {
	if (p.positional.size() < least)
		throw Failure(USAGE, "missing arguments");
	if (p.positional.size() > most)
		throw Failure(USAGE, "too many arguments (quote a text that holds blanks)");
}

// Ten digits are enough for 4294967295 and too few to overflow stoull. Signs, blanks and the empty
// string are refused, so callers test this before they convert.
bool all_digits(const std::string &s) {
	return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == s.npos;
}

// Window ids travel in 16 bits: a larger number would name another window.
int window_id(const std::string &s) {
	// The left side runs first, so stoull sees only digits. 65535 passes; 65536, which 16 bits
	// would turn into window 0, is refused.
	if (!all_digits(s) || std::stoull(s) > 65535)
		throw Failure(USAGE, "window id \"" + s + "\" is not a number from 0 to 65535");
	return int(std::stoul(s));
}

uint32_t position(const std::string &s, const char *what) {
	if (!all_digits(s) || std::stoull(s) > UINT32_MAX)
		throw Failure(USAGE, std::string(what) + " \"" + s
		                             + "\" is not a position (0 to 4294967295)");
	return uint32_t(std::stoull(s));
}

Range range_of(const std::string &from, const std::string &to) {
	uint32_t p0 = position(from, "FROM"), p1 = position(to, "TO");
	// Equal ends are allowed and give an empty range, with which write inserts at that position
	// and removes nothing.
	if (p0 > p1)
		throw Failure(USAGE, "FROM " + from + " is after TO " + to);
	return range(p0, p1);
}

// Names are joined with OR, so order and repeats do not matter. For "exec,goto" the first round
// takes 4 characters and sets at to 5; the second finds no comma, takes the rest and sets at to
// npos, which ends the loop.
unsigned short parse_mask(const std::string &list) {
	unsigned short mask = 0;
	size_t at = 0;
	// The body runs once more after each comma, so an empty list, a doubled comma or a trailing
	// one yields an empty name, which is refused.
	do {
		size_t comma = list.find(',', at);
		std::string name = list.substr(at, comma == list.npos ? list.npos : comma - at);
		if (name == "exec")
			mask |= WEexec;
		else if (name == "goto")
			mask |= WEgoto;
		else if (name == "destroy")
			mask |= WEdestroy;
		else if (name == "replace")
			mask |= WEreplace;
		else
			throw Failure(USAGE,
			              "--mask: \"" + name
			                      + "\" is not one of exec, goto, destroy, replace");
		at = comma == list.npos ? list.npos : comma + 1;
	} while (at != list.npos);
	return mask;
}

// WINDOW [FROM TO], as read and write take them: the window, whether it is
// the whole of it, and the range otherwise.
struct WindowRange {
	int w;
	bool whole;
	// Holds nr when whole is true, so test whole before using it.
	Range r;
};

WindowRange window_and_range(const Args &args) {
	Parsed p = parse(args, {});
	want_operands(p, 1, 3);
	// Two operands lie within the 1 to 3 allowed above, yet would be a FROM without its TO.
	if (p.positional.size() == 2)
		throw Failure(USAGE, "give both FROM and TO, or neither");
	bool whole = p.positional.size() == 1;
	return {window_id(p.positional[0]), whole,
	        whole ? nr : range_of(p.positional[1], p.positional[2])};
}

// --- output and input ---

// --- the commands ---

Status do_list(const Options &opts, const Args &args) {
	want_operands(parse(args, {}), 0, 0);
	Session s(opts);
	char *list = nullptr;
	const char *err = rpc_list(s.handle(), &list);
	// Takes ownership before check, which throws on an error, so the reply is released on that
	// path too.
	const OwnedText owned(list);
	s.check(err);
	print(list);
	return OK;
}

Status do_new(const Options &opts, const Args &args) {
	Parsed p = parse(args, {"--backup"});
	want_operands(p, 1, 1);
	Session s(opts);
	std::string name = p.positional[0];
	int id;
	s.check(rpc_new(s.handle(), name.data(), &id, p.flags.count("--backup") ? 1 : 0));
	print(std::to_string(id) + "\n");
	return OK;
}

Status do_read(const Options &opts, const Args &args) {
	auto [w, whole, r] = window_and_range(args);
	Session s(opts);
	PieceLimits limits = piece_limits(opts.max_message);
	int write_errno = 0;
	bool closed = false;
	// Prints each piece as it comes and returns true only when it was written in full. It notes
	// outside itself whether the reader left or the write failed, for the tests below.
	Sink sink = [&](std::string_view text) {
		Written how = write_out(text);
		closed = how == Written::closed;
		// errno is copied at once, since calls made before the message is built may change it.
		if (how == Written::failed)
			write_errno = errno;
		return how == Written::ok;
	};
	bool delivered;
	const char *err = whole ? read_window(s.handle(), w, limits, sink)
	                        : read_range(s.handle(), w, r, limits, sink, &delivered);
	// Standard output is judged before err: a reader that leaves early, such as head, is a normal
	// end, and a failed write is reported under its own cause rather than as the editor's error.
	if (closed)
		return OK;
	if (write_errno)
		throw Failure(LOCAL, std::string("standard output: ") + strerror(write_errno));
	s.check(err);
	return OK;
}

Status do_write(const Options &opts, const Args &args) {
	auto [w, whole, r] = window_and_range(args);
	Session s(opts);
	// A wrong window is told at once, not after a long input has ended.
	WindowChanges changes(s, w);
	// The whole input is held before any of it goes to the window, and a failure here throws past
	// write_text.
	std::string text = read_input(WINDOW_POSITIONS);
	// No range stands for the whole window. That differs from an empty range, which takes no text
	// away.
	write_text(s, changes, w, whole ? std::nullopt : std::optional<Range>(r), text,
	           piece_limits(opts.max_message));
	return OK;
}

// name and tools: get, or set when a new text is given.
Status get_or_set(const Options &opts, const Args &args, bool tools) {
	Parsed p = parse(args, {});
	want_operands(p, 1, 2);
	int w = window_id(p.positional[0]);
	Session s(opts);
	Handle *h = s.handle();
	// The number of operands decides, not the text: name 7 "" sets an empty name, while name 7
	// prints the present one.
	if (p.positional.size() == 2) {
		std::string text = p.positional[1];
		s.check(tools ? rpc_settools(h, w, text.data()) : rpc_setname(h, w, text.data()));
		return OK;
	}
	char *text = nullptr;
	const char *err = tools ? rpc_gettools(h, w, &text) : rpc_getname(h, w, &text);
	const OwnedText owned(text);
	s.check(err);
	print(std::string(text) + "\n");
	return OK;
}

Status do_name(const Options &opts, const Args &args) { return get_or_set(opts, args, false); }

Status do_tools(const Options &opts, const Args &args) { return get_or_set(opts, args, true); }

Status do_run(const Options &opts, const Args &args) {
	Parsed p = parse(args, {});
	// Exactly two operands, so an unquoted run 7 echo hi is refused instead of running echo alone.
	want_operands(p, 2, 2);
	int w = window_id(p.positional[0]);
	Session s(opts);
	std::string command = p.positional[1];
	s.check(rpc_exec(s.handle(), w, command.data()));
	return OK;
}

Status do_goto(const Options &opts, const Args &args) {
	Parsed p = parse(args, {"--select"});
	want_operands(p, 2, 2);
	int w = window_id(p.positional[0]);
	Session s(opts);
	std::string address = p.positional[1];
	// The lookup begins at the start of the window. rpc_goto gets w and r by address and puts what
	// it found there, so the w printed may differ from the one given.
	Range r = range(0, 0);
	s.check(rpc_goto(s.handle(), &w, &r, address.data(), p.flags.count("--select") ? 1 : 0));
	print(std::to_string(w) + " " + std::to_string(r.p0) + " " + std::to_string(r.p1) + "\n");
	return OK;
}

Status do_watch(const Options &opts, const Args &args) {
	Parsed p = parse(args, {"--bounce", "--json"}, true);
	want_operands(p, 1, 1);
	int w = window_id(p.positional[0]);
	WatchOptions wo;
	if (p.has_mask)
		wo.mask = parse_mask(p.mask);
	wo.bounce = p.flags.count("--bounce") != 0;
	wo.json = p.flags.count("--json") != 0;
	Session s(opts);
	return watch(s, w, wo);
}

// Does not use parse, because the words after the first "--" belong to PROGRAM and pass unread,
// options included. With 7 Make Test -- make -k, dashes becomes 3: args[0] is the window, args[1]
// and args[2] are commands, and make -k is the program.
Status do_serve(const Options &opts, const Args &args) {
	size_t dashes = 0;
	while (dashes < args.size() && args[dashes] != "--")
		dashes++;
	if (dashes == args.size())
		throw Failure(USAGE, "missing \"--\" before PROGRAM");
	ServeOptions so;
	so.program.assign(args.begin() + long(dashes) + 1, args.end());
	if (dashes < 2)
		throw Failure(USAGE, "give the window and at least one command before \"--\"");
	for (size_t i = 1; i < dashes; i++) {
		// serve compares only the first word of a command with these names, so a CMD with a blank
		// inside could not match.
		if (args[i].empty() || args[i].find_first_of(" \t\r\n") != std::string::npos)
			throw Failure(USAGE, "command \"" + args[i] + "\" is not one word");
		if (args[i].compare(0, 2, "--") == 0)
			throw Failure(USAGE, "unknown option " + args[i]);
		so.commands.push_back(args[i]);
	}
	if (so.program.empty())
		throw Failure(USAGE, "missing PROGRAM after \"--\"");
	int w = window_id(args[0]);
	Session s(opts);
	return serve(s, w, so);
}

} // namespace

const std::vector<Command> &commands() {
	// Built on the first call and kept until the program ends, so pointers from find_command stay
	// valid. Entries are filled by position, in the order of Command's fields.
	static const std::vector<Command> table = {
		{"list", "list", "print the editor's list of windows",
	         "Prints the editor's reply to the list request as it came; quib-headless\n"
	         "gives one NAME<TAB>ID line per window.\n",
	         do_list},
		{"new", "new NAME [--backup]", "open or find the window NAME; print its id",
	         "Opens the window NAME (the editor may read a file of that name), or\n"
	         "finds it if it is open, and prints its id and a newline.\n"
	         "  --backup   ask for a backed-up window\n",
	         do_new},
		{"read", "read W [FROM TO]", "print the text of window W, or of FROM up to TO",
	         "Prints the text of positions FROM up to (not including) TO, or the whole\n"
	         "text, exactly as the editor sends it (UTF-8), with nothing added.  Long\n"
	         "texts are read in pieces that each fit one message.  There is no request\n"
	         "for a window's length: the library finds it with reads of empty ranges,\n"
	         "which succeed exactly within the text (about 2 log2(length) round trips\n"
	         "that move no text).  A range past the end is the editor's error.\n",
	         do_read},
		{"write", "write W [FROM TO]",
	         "replace the text (or FROM up to TO) with standard input",
	         "Reads standard input to its end and puts it in place of positions FROM\n"
	         "up to TO, or of the whole text; prints nothing.  Input that holds a NUL\n"
	         "byte (no message can carry one) or passes what a window holds is refused\n"
	         "as soon as it is read (status 5), the window unchanged.  A text that fits\n"
	         "one message is one replace.  A longer one goes in pieces, never splitting\n"
	         "a UTF-8 character, all or nothing: the pieces after the first are put\n"
	         "behind the range, the window's length is checked, and one replace puts\n"
	         "the first in place of the range.  A refused step takes the pieces out\n"
	         "again; a change by another client meanwhile stops the write (status 1).\n"
	         "Status 0: the window holds exactly what was written.\n",
	         do_write},
		{"name", "name W [NEW]", "print the name of window W, or set it to NEW",
	         "Without NEW prints the window's name and a newline; with NEW sets it.\n",
	         do_name},
		{"tools", "tools W [NEW]", "print the tools of window W, or set them to NEW",
	         "Without NEW prints the window's tools text and a newline; with NEW sets it.\n",
	         do_tools},
		{"run", "run W CMD", "run the command CMD in window W as if the user ran it",
	         "Runs CMD (one argument: quote a command with blanks) in window W, as the\n"
	         "user running it would; a client watching W's commands gets it instead.\n",
	         do_run},
		{"goto", "goto W ADDR [--select]", "look ADDR up from the start of window W",
	         "Looks ADDR up in window W from its start, as the goto request does, and\n"
	         "prints the window and range found: \"W R0 R1\" and a newline.  The window\n"
	         "may be another one (an address with a file name).\n"
	         "  --select   also select what was found\n",
	         do_goto},
		{"watch", "watch W [--mask LIST] [--bounce] [--json]",
	         "print the events of window W",
	         "Attaches to window W and prints each event as one line, flushed at once,\n"
	         "until the window is closed, SIGINT, SIGTERM or SIGHUP comes, or standard\n"
	         "output's reader goes away (all status 0), or the connection is lost\n"
	         "(status 4).  While watching, the commands and gotos of W come to quibctl\n"
	         "instead of being carried out, unless --bounce sends them back.\n"
	         "  --mask LIST  a comma-separated choice of exec,goto,destroy,replace\n"
	         "               (default: all four)\n"
	         "  --bounce     send exec and goto events back to the editor after\n"
	         "               printing them, so they are carried out\n"
	         "  --json       one JSON object a line instead of tab-separated fields\n"
	         "Tab-separated: TYPE W R0 R1 TEXT, the text with backslash, tab, newline\n"
	         "and carriage return written \\\\ \\t \\n \\r (undo with printf '%b').\n"
	         "JSON: {\"type\",\"w\",\"r0\",\"r1\",\"text\"}; a text that is not valid UTF-8 "
	         "has\n"
	         "U+FFFD for each bad byte in \"text\" and its exact bytes in \"base64\".\n",
	         do_watch},
		{"serve", "serve W CMD... -- PROGRAM [ARGS...]",
	         "run PROGRAM when a named command is run in window W",
	         "Watches the commands of window W.  When the first word of one is a CMD,\n"
	         "runs PROGRAM with ARGS (no shell), one at a time, in a process group of\n"
	         "its own, with QUIB_WINDOW (the window id) and QUIB_COMMAND (the command\n"
	         "text) in its environment, QUIBFIFO set so that a quibctl it runs finds\n"
	         "the same editor, standard input from /dev/null and quibctl's standard\n"
	         "output and error.  Every other command is given back to the editor at\n"
	         "once, also while PROGRAM runs.  A PROGRAM that fails or cannot run is\n"
	         "reported and serving goes on.  Closing the window ends serve once\n"
	         "PROGRAM has ended; SIGINT, SIGTERM or SIGHUP ends it at once: PROGRAM\n"
	         "gets SIGTERM, and SIGKILL 2 s later, and the commands not yet begun go\n"
	         "back to the editor.\n",
	         do_serve},
	};
	return table;
}

// Needs an exact match, case included, and returns null for an unknown name, so callers must test
// the result.
const Command *find_command(const std::string &name) {
	for (const Command &c : commands())
		if (name == c.name)
			return &c;
	return nullptr;
}

} // namespace quibctl
