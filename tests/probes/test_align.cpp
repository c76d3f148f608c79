// The probe's pieces, from the library the program is built on, and the
// real binary.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "align_probe.h"
#include "process.h"

namespace {

using namespace align;
using testing_support::Command;
using testing_support::run;

bool is_blocked(int sig) {
	sigset_t now;
	sigprocmask(SIG_BLOCK, nullptr, &now);
	return sigismember(&now, sig) == 1;
}

bool has_default_action(int sig) {
	struct sigaction action;
	sigaction(sig, nullptr, &action);
	return action.sa_handler == SIG_DFL;
}

TEST(AlignVerdict, DependsOnlyOnTheRatioOfCounts) {
	struct Row {
		std::int32_t aligned, misaligned;
		int expected;
	};
	const Row rows[] = {
		{300, 100, 1}, // exactly three times
		{299, 100, 0}, // one less
		{100, 100, 0}, // as fast
		{0, 0, 1},     // no sweep completed at all
		{1, 0, 1},
		{0, 1, 0},
		{2000000000, 700000000, 0}, // three times this overflows 32 bits
	};
	for (const Row &r : rows)
		EXPECT_EQ(speed_verdict(r.aligned, r.misaligned), r.expected)
			<< r.aligned << " vs " << r.misaligned;
}

class AlignFault : public ::testing::Test {
protected:
	void SetUp() override {
		const long page = sysconf(_SC_PAGESIZE);
		// A readable page followed by one that cannot be touched at all.
		void *p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
		               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		ASSERT_NE(p, MAP_FAILED);
		map_ = static_cast<unsigned char *>(p);
		page_ = static_cast<std::size_t>(page);
		ASSERT_EQ(mprotect(map_ + page_, page_, PROT_NONE), 0);
	}
	void TearDown() override { munmap(map_, 2 * page_); }

	unsigned char *readable() const { return map_; }
	const unsigned char *forbidden() const { return map_ + page_; }

	unsigned char *map_ = nullptr;
	std::size_t page_ = 0;
};

TEST_F(AlignFault, FaultingReadGivesOneAndLeavesSignalsAsFound) {
	EXPECT_EQ(faults(access32, forbidden()), 1);
	EXPECT_EQ(faults(access16, forbidden() + 1), 1);
	// Straddling into the forbidden page from the readable one.
	EXPECT_EQ(faults(access32, forbidden() - 2), 1);
	for (int sig : {SIGSEGV, SIGBUS}) {
		EXPECT_FALSE(is_blocked(sig)) << sig;
		EXPECT_TRUE(has_default_action(sig)) << sig;
	}
}

TEST_F(AlignFault, ProbeAfterAFaultStillReads) {
	ASSERT_EQ(faults(access32, forbidden()), 1);
	const unsigned char bytes[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xFE, 0xFF};
	std::memcpy(readable(), bytes, sizeof bytes);

	EXPECT_EQ(faults(access32, readable() + 1), 0);
	std::int32_t word;
	std::memcpy(&word, bytes + 1, 4);
	EXPECT_EQ(last_read, word);

	// The 16-bit value is sign-extended into foo.
	EXPECT_EQ(faults(access16, readable() + 5), 0);
	std::int16_t half;
	std::memcpy(&half, bytes + 5, 2);
	EXPECT_EQ(last_read, half);
}

TEST(AlignSpeed, EveryAlarmEndsItsTestAndLeavesNoSignalBlocked) {
	alignas(4) unsigned char area[4004] = {};
	// Blocked on entry as some parents leave it: the test must still end.
	sigset_t alrm;
	sigemptyset(&alrm);
	sigaddset(&alrm, SIGALRM);
	sigprocmask(SIG_BLOCK, &alrm, nullptr);

	EXPECT_GT(speedtest(area), 0);
	EXPECT_FALSE(is_blocked(SIGALRM));
	EXPECT_TRUE(has_default_action(SIGALRM));
	// The second one depends on its own alarm getting through.
	EXPECT_GT(speedtest(area + 1), 0);
	EXPECT_FALSE(is_blocked(SIGALRM));
}

TEST(AlignBinary, EndsSilentlyAfterTwoSpeedTests) {
	const auto r = run({.path = ALIGN_PATH});
	ASSERT_TRUE(r.started);
	ASSERT_FALSE(r.timed_out) << "align did not end";
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	// Two one-second speed tests ran, so no probe faulted.
	EXPECT_GE(r.seconds, 1.9);
#if defined(__x86_64__) || defined(__i386__)
	// x86 reads misaligned words, and at much more than a third of the speed.
	EXPECT_EQ(r.exit_status, 0);
#endif
}

TEST(AlignBinary, FaultsWhereMisalignedReadsTrap) {
	const std::string qemu = QEMU_PATH;
	const std::string cross = CROSS_ALIGN_PATH;
	if (qemu.empty() || cross.empty())
		GTEST_SKIP() << "no cross compiler or qemu-user";
	const auto r = run({.path = qemu, .args = {cross}});
	ASSERT_TRUE(r.started);
	ASSERT_FALSE(r.timed_out);
	// Ended through its status after the first probe, not killed by the
	// fault, and before any one-second speed test could run.
	EXPECT_EQ(r.exit_status, 1) << r.err;
	EXPECT_LT(r.seconds, 1.9);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
}

// One instruction of an objdump listing in AT&T syntax.
struct Insn {
	std::string mnemonic;
	std::string operands;
};

// The instructions of every function named `name` (in any namespace).
std::vector<Insn> disassembly_of(const std::string &listing, const std::string &name) {
	std::istringstream in(listing);
	std::string line;
	std::vector<Insn> body;
	bool inside = false;
	while (std::getline(in, line)) {
		const std::size_t open = line.find(" <");
		if (!line.empty() && line.back() == ':' && open != std::string::npos
		    && line.find_first_not_of("0123456789abcdef") == open) {
			const std::size_t at = line.find(name + "(", open);
			inside = at != std::string::npos
			         && (at == open + 2 || line.compare(at - 2, 2, "::") == 0);
			continue;
		}
		const std::size_t tab = line.find('\t');
		if (!inside || tab == std::string::npos)
			continue;
		std::istringstream text(line.substr(tab + 1, line.find('#') - tab - 1));
		Insn insn;
		text >> insn.mnemonic >> insn.operands;
		body.push_back(insn);
	}
	return body;
}

// The width in bits of a load from memory that is neither the stack nor a
// global, or 0 if `insn` is no such load.
int load_width(const Insn &insn) {
	const std::size_t comma = insn.operands.rfind(',');
	if (insn.mnemonic.rfind("mov", 0) != 0 || comma == std::string::npos)
		return 0;
	const std::string source = insn.operands.substr(0, comma);
	const std::string dest = insn.operands.substr(comma + 1);
	const std::size_t paren = source.find("(%");
	if (paren == std::string::npos || dest.empty() || dest[0] != '%')
		return 0;
	for (const char *frame : {"(%rsp", "(%rbp", "(%rip"})
		if (source.compare(paren, 5, frame) == 0)
			return 0;
	if (insn.mnemonic == "movswl" || insn.mnemonic == "movzwl")
		return 16;
	if (insn.mnemonic == "movsbl" || insn.mnemonic == "movzbl")
		return 8;
	if (insn.mnemonic != "mov")
		return -1; // anything else that reads memory counts as suspect
	if (dest[1] == 'e' || dest.back() == 'd')
		return 32;
	return dest[1] == 'r' ? 64 : -1;
}

int count_loads(const std::vector<Insn> &code, int width) {
	int n = 0;
	for (const Insn &insn : code)
		n += load_width(insn) == width;
	return n;
}

bool uses_vector_registers(const std::vector<Insn> &code) {
	for (const Insn &insn : code)
		for (const char *reg : {"%xmm", "%ymm", "%zmm"})
			if (insn.operands.find(reg) != std::string::npos)
				return true;
	return false;
}

std::string listing_of(const std::vector<Insn> &code) {
	std::string s;
	for (const Insn &insn : code)
		s += insn.mnemonic + " " + insn.operands + "\n";
	return s;
}

TEST(AlignBinary, SweepIsSeparateLoadsOfTheirOwnWidth) {
#if !defined(__x86_64__)
	GTEST_SKIP() << "the check reads x86-64 disassembly";
#endif
	const std::string objdump = OBJDUMP_PATH;
	if (objdump.empty() || access(objdump.c_str(), X_OK) != 0)
		GTEST_SKIP() << "no objdump";
	const auto r =
		run({.path = objdump, .args = {"-d", "--no-show-raw-insn", "-C", ALIGN_PATH}});
	ASSERT_EQ(r.exit_status, 0) << r.err;

	const auto sweep = disassembly_of(r.out, "sweep");
	const auto a16 = disassembly_of(r.out, "access16");
	const auto a32 = disassembly_of(r.out, "access32");
	ASSERT_FALSE(sweep.empty()) << "no sweep function in the binary";
	ASSERT_FALSE(a16.empty());
	ASSERT_FALSE(a32.empty());

	// Each word is read on its own: 32-bit loads (of the word and of the
	// sum), nothing wider or of another kind, and no vector registers that
	// could gather several words.
	EXPECT_GE(count_loads(sweep, 32), 1) << listing_of(sweep);
	EXPECT_EQ(count_loads(sweep, 64), 0) << listing_of(sweep);
	EXPECT_EQ(count_loads(sweep, -1), 0) << listing_of(sweep);
	EXPECT_FALSE(uses_vector_registers(sweep)) << listing_of(sweep);

	EXPECT_EQ(count_loads(a16, 16), 1) << listing_of(a16);
	EXPECT_EQ(count_loads(a32, 32), 1) << listing_of(a32);
	for (const auto *probe : {&a16, &a32}) {
		EXPECT_EQ(count_loads(*probe, 64), 0) << listing_of(*probe);
		EXPECT_EQ(count_loads(*probe, -1), 0) << listing_of(*probe);
		EXPECT_FALSE(uses_vector_registers(*probe)) << listing_of(*probe);
	}
}

} // namespace
