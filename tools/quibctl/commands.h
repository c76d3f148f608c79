// The commands of quibctl: their arguments, help texts and work.
#pragma once

#include <string>
#include <vector>

#include "quibctl.h"

namespace quibctl {

using Args = std::vector<std::string>;

struct Command {
	const char *name;
	const char *synopsis; // after "quibctl "
	const char *summary;  // one line, for the program's help
	const char *help;     // the rest of the command's --help
	Status (*run)(const Options &opts, const Args &args);
};

const std::vector<Command> &commands();
const Command *find_command(const std::string &name);

} // namespace quibctl
