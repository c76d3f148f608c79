// quibctl: the editor from the shell.  Each run is one connection and one
// command: list, new, read, write, name, tools, run, goto, watch, serve.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "quibctl.h"
#include "signals.h"

namespace quibctl {
namespace {

// Closes both the general and the per-command help. It is printed as a %s argument, so a percent
// sign in it would be harmless.
const char statuses[] = "Exit status: 0 done; 1 the editor refused (its error text is printed),\n"
			"or another client changed the window during a write; 2 usage error\n"
			"(nothing was sent); 3 the editor could not be reached (in time); 4 the\n"
			"connection was lost, or a request timed out; 5 standard input or output\n"
			"failed, or write's input cannot go into a window (a NUL byte, more than\n"
			"a window holds).\n";

// Takes the stream as a parameter, and the text is built from commands(), so a new entry there
// shows up without a change here.
void program_help(FILE *to) {
	fprintf(to, "usage: quibctl [--fifo PATH] [--max-message BYTES] [--timeout SECONDS]\n"
	            "               COMMAND ARGS...\n\n"
	            "Drives a running editor from the shell.  Commands:\n");
	// The width of 44 is a minimum: a longer synopsis is not cut, it only pushes its summary to
	// the right.
	for (const Command &c : commands())
		fprintf(to, "  %-44s %s\n", c.synopsis, c.summary);
	fprintf(to,
	        "\n"
	        "  --fifo PATH          the editor's FIFO (default: $QUIBFIFO, else\n"
	        "                       $TMPDIR/quib<login><$DISPLAY>, $TMPDIR being /tmp\n"
	        "                       if unset)\n"
	        "  --max-message BYTES  the largest message to send or ask for, header\n"
	        "                       included (64 to %d, the default)\n"
	        "  --timeout SECONDS    how long to wait for the editor to connect back\n"
	        "                       (default %d; status 3 after it) and for the reply\n"
	        "                       to each request (default: without end; status 4);\n"
	        "                       watch and serve wait for events without end\n"
	        "  --help               this text; `quibctl COMMAND --help` for a command\n"
	        "\n"
	        "W is a window id (0 to 65535), FROM and TO positions (characters).\n"
	        "Errors go to standard error as \"quibctl COMMAND: text\".\n%s",
	        int(MAXMSGSIZE), int(CONNECT_TIMEOUT), statuses);
}

void command_help(const Command &c) {
	printf("usage: quibctl %s\n\n%s\n%s", c.synopsis, c.help, statuses);
}

// A null command gives the bare "quibctl: " prefix, for errors found before a command is known. A
// null c replaces the command's usage line with a pointer to the general help.
void usage_error(const char *command, const std::string &why, const Command *c) {
	fprintf(stderr, "quibctl%s%s: %s\n", command ? " " : "", command ? command : "",
	        why.c_str());
	if (c)
		fprintf(stderr, "usage: quibctl %s\n(quibctl %s --help tells more)\n", c->synopsis,
		        c->name);
	else
		fputs("(quibctl --help tells more)\n", stderr);
}

// Stops at "--", so in `-- --help` the second word stays an ordinary argument of the command.
bool wants_help(const Args &args) {
	for (const std::string &a : args) {
		if (a == "--")
			return false;
		if (a == "--help")
			return true;
	}
	return false;
}

// The value of --name or --name=value at argv[*i]; advances *i past it.
bool option_value(int argc, char **argv, int *i, const char *name, std::string *value) {
	std::string a = argv[*i];
	std::string n = name;
	if (a == n) {
		// The separate form takes the next argument whatever it looks like, even one that starts
		// with "--"; only the end of the line is an error.
		if (*i + 1 >= argc)
			throw Failure(USAGE, n + " needs a value");
		*value = argv[++*i];
		return true;
	}
	// The "=" is part of the comparison, so --fifo=/a matches with value "/a" while --fifox does
	// not. --fifo= matches with an empty value, which the caller has to judge.
	if (a.compare(0, n.size() + 1, n + "=") == 0) {
		*value = a.substr(n.size() + 1);
		return true;
	}
	return false;
}

size_t message_size(const std::string &s) {
	// The order matters: digits only and at most ten of them means std::stoull can neither throw
	// nor accept a sign or a blank.
	if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != s.npos
	    || std::stoull(s) < 64 || std::stoull(s) > uint64_t(MAXMSGSIZE))
		throw Failure(USAGE, "--max-message \"" + s + "\" is not a number from 64 to "
		                             + std::to_string(MAXMSGSIZE));
	return size_t(std::stoull(s));
}

// The longest --timeout: its milliseconds fit an int, as the library takes them.
constexpr long MOST_TIMEOUT_SECONDS = 2000000;

// SECONDS as milliseconds: a number with up to three decimals, above 0.
int timeout_ms(const std::string &s) {
	size_t dot = s.find('.');
	std::string whole = s.substr(0, dot);
	std::string fraction = dot == s.npos ? "" : s.substr(dot + 1);
	auto digits = [](const std::string &d) {
		return d.find_first_not_of("0123456789") == d.npos;
	};
	// Either side of the dot may be empty (".5", "2."), since digits() holds for an empty string,
	// but a lone "." is refused. At most seven whole digits reach std::stol.
	bool ok = !s.empty() && s != "." && whole.size() <= 7 && fraction.size() <= 3
	          && digits(whole) && digits(fraction);
	long ms = 0;
	if (ok) {
		// Padding on the right turns the decimals into milliseconds: "1.5" has fraction "5", which
		// becomes "500", so ms is 1000 + 500 = 1500.
		fraction.resize(3, '0');
		ms = (whole.empty() ? 0 : std::stol(whole)) * 1000 + std::stol(fraction);
	}
	// ms is still 0 when the syntax was bad, and also for "0.000". The upper bound is exact:
	// 2000000 passes, 2000000.001 does not.
	if (!ok || ms <= 0 || ms > MOST_TIMEOUT_SECONDS * 1000)
		throw Failure(USAGE, "--timeout \"" + s
		                             + "\" is not a number of seconds above 0 "
		                               "(up to "
		                             + std::to_string(MOST_TIMEOUT_SECONDS)
		                             + ", at most three decimals)");
	return int(ms);
}

// Reads the shared options, picks the command and turns whatever it throws into an exit status.
int run(int argc, char **argv) {
	Options opts;
	int i = 1;
	try {
		// Options end at the first argument that does not start with "--" or is just "--"; that
		// argument is taken as the command's name.
		for (; i < argc && strncmp(argv[i], "--", 2) == 0 && argv[i][2]; i++) {
			std::string value;
			if (strcmp(argv[i], "--help") == 0) {
				program_help(stdout);
				return OK;
			}
			// For the separate form option_value leaves i on the value, and the loop's own i++
			// then passes it.
			if (option_value(argc, argv, &i, "--fifo", &value)) {
				// An empty opts.fifo means the library's rule, so an empty path must not get
				// through as if the option had not been given.
				if (value.empty())
					throw Failure(USAGE, "--fifo needs a path");
				opts.fifo = value;
			} else if (option_value(argc, argv, &i, "--max-message", &value)) {
				opts.max_message = message_size(value);
			} else if (option_value(argc, argv, &i, "--timeout", &value)) {
				opts.timeout_ms = timeout_ms(value);
			} else {
				throw Failure(USAGE, std::string("unknown option ") + argv[i]);
			}
		}
	} catch (const Failure &f) {
		usage_error(nullptr, f.what(), nullptr);
		return USAGE;
	}
	if (i == argc) {
		usage_error(nullptr, "no command given", nullptr);
		return USAGE;
	}
	std::string name = argv[i];
	Args args(argv + i + 1, argv + argc);
	if (name == "help") {
		const Command *c = args.empty() ? nullptr : find_command(args[0]);
		if (!args.empty() && !c) {
			usage_error(nullptr, "no command \"" + args[0] + "\"", nullptr);
			return USAGE;
		}
		c ? command_help(*c) : program_help(stdout);
		return OK;
	}
	const Command *c = find_command(name);
	if (!c) {
		usage_error(nullptr, "no command \"" + name + "\"", nullptr);
		return USAGE;
	}
	// Checked before the command runs, so asking for help never carries it out.
	if (wants_help(args)) {
		command_help(*c);
		return OK;
	}
	try {
		return c->run(opts, args);
	} catch (const Failure &f) {
		// A failure with an empty message prints nothing; the status alone tells of it.
		if (f.status == USAGE)
			usage_error(c->name, f.what(), c);
		else if (*f.what())
			fprintf(stderr, "quibctl %s: %s\n", c->name, f.what());
		return f.status;
	} catch (const OutputClosed &) {
		return OK;
	} catch (const Stopped &s) {
		if (!s.message.empty())
			fprintf(stderr, "quibctl %s: %s\n", c->name, s.message.c_str());
		// Ended by the signal, as it would have been without a handler.
		sigset_t just;
		sigemptyset(&just);
		sigaddset(&just, s.signal);
		// The default action has to be back before the signal is unblocked, or one already pending
		// would go to the handler. Unblocking is needed because EventWaits may have left it
		// blocked, and raise would then only make it pending.
		signal(s.signal, SIG_DFL);
		sigprocmask(SIG_UNBLOCK, &just, nullptr);
		raise(s.signal);
		return LOST;
	}
}

} // namespace

} // namespace quibctl

int main(int argc, char **argv) {
	// A closed standard output is a write error (EPIPE), ended quietly.
	signal(SIGPIPE, SIG_IGN);
	return quibctl::run(argc, argv);
}
