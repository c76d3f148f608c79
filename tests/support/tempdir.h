// A private temporary directory, and an environment variable set for a
// while: both put back as they were however the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace testing_support {

// A new directory under the system's temporary directory, named from
// `prefix`, removed with everything in it at the end.
class TempDir {
public:
	explicit TempDir(const std::string &prefix = "quib-test") {
		std::string tmpl =
			(std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
		if (mkdtemp(tmpl.data()) == nullptr)
			throw std::runtime_error("mkdtemp failed");
		path_ = tmpl;
	}
	~TempDir() {
		std::error_code ec;
		std::filesystem::remove_all(path_, ec);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	std::string operator/(const std::string &name) const { return path_ + "/" + name; }
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

// Sets (or, given nullopt, unsets) one environment variable for the life
// of the object, and restores the old value or absence after.
class EnvVar {
public:
	EnvVar(const char *name, std::optional<std::string> value) : name_(name) {
		if (const char *old = getenv(name))
			old_ = old;
		set(value);
	}
	~EnvVar() { set(old_); }
	EnvVar(const EnvVar &) = delete;
	EnvVar &operator=(const EnvVar &) = delete;

private:
	void set(const std::optional<std::string> &v) {
		if (v)
			setenv(name_.c_str(), v->c_str(), 1);
		else
			unsetenv(name_.c_str());
	}
	std::string name_;
	std::optional<std::string> old_;
};

} // namespace testing_support
