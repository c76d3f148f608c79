// Standard error captured at the descriptor, so that what the library
// writes with write(2) is caught as well as what goes through stdio; the
// old standard error comes back when text() is called or the object goes,
// also when an assertion leaves the test early.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

namespace testing_support {

class StderrCapture {
public:
	StderrCapture() {
		fflush(stderr);
		file_ = tmpfile();
		saved_ = file_ ? dup(STDERR_FILENO) : -1;
		if (saved_ >= 0)
			dup2(fileno(file_), STDERR_FILENO);
	}
	~StderrCapture() {
		restore();
		if (file_)
			fclose(file_);
	}
	StderrCapture(const StderrCapture &) = delete;
	StderrCapture &operator=(const StderrCapture &) = delete;

	// Ends the capture; everything written meanwhile.
	std::string text() {
		restore();
		std::string out;
		if (!file_)
			return out;
		rewind(file_);
		char buf[4096];
		size_t k;
		while ((k = fread(buf, 1, sizeof buf, file_)) > 0)
			out.append(buf, k);
		return out;
	}

private:
	void restore() {
		if (saved_ < 0)
			return;
		fflush(stderr);
		dup2(saved_, STDERR_FILENO);
		close(saved_);
		saved_ = -1;
	}
	int saved_ = -1;
	FILE *file_ = nullptr;
};

} // namespace testing_support
