// Parser, compiler and matcher of the /regex/ dialect.
//
// The parser builds a small tree by recursive descent; its depth is bounded
// by the pattern's length (MAX_PATTERN).  The compiler turns the tree into
// instructions of a Pike VM, and the matcher runs every thread in lock step
// over the text, keeping per thread the position where its match began.
#include "pattern.h"

#include <memory>
#include <utility>

namespace headless {

void Pattern::CharClass::seal() {
	std::sort(ranges.begin(), ranges.end());
	high_.clear();
	for (auto [lo, hi] : ranges) {
		for (unsigned c = lo; c <= hi && c < 256; c++)
			low_[c >> 6] |= uint64_t(1) << (c & 63);
		if (hi < 256)
			continue;
		char16_t from = std::max<char16_t>(lo, 256);
		if (!high_.empty() && from <= high_.back().second + 1)
			high_.back().second = std::max(high_.back().second, hi);
		else
			high_.push_back({from, hi});
	}
	if (negated) {
		for (uint64_t &bits : low_)
			bits = ~bits;
		// A negated class never matches a newline.
		low_[0] &= ~(uint64_t(1) << '\n');
	}
	ranges.clear();
	ranges.shrink_to_fit();
}

namespace {

struct Node {
	enum Kind { CHAR, ANY, CLASS, BOL, EOL, CAT, ALT, STAR, PLUS, QUEST, EMPTY } kind;
	char16_t c = 0;
	size_t cls = 0;
	std::vector<std::unique_ptr<Node>> kids;
};
using NodeP = std::unique_ptr<Node>;

NodeP leaf(Node::Kind k) {
	auto n = std::make_unique<Node>();
	n->kind = k;
	return n;
}

} // namespace

class Compiler {
public:
	Compiler(std::u16string_view src, Pattern &out) : src_(src), out_(out) {}

	bool run(std::string &error) {
		NodeP tree = alternation();
		if (!error_.empty() || pos_ != src_.size()) {
			error = error_.empty() ? "unmatched )" : error_;
			return false;
		}
		emit(*tree);
		out_.prog_.push_back({Pattern::Inst::MATCH});
		return true;
	}

private:
	bool more() const { return pos_ < src_.size(); }
	char16_t peek() const { return src_[pos_]; }

	NodeP alternation() {
		NodeP left = concatenation();
		while (error_.empty() && more() && peek() == u'|') {
			pos_++;
			auto alt = leaf(Node::ALT);
			alt->kids.push_back(std::move(left));
			alt->kids.push_back(concatenation());
			left = std::move(alt);
		}
		return left;
	}

	NodeP concatenation() {
		auto cat = leaf(Node::CAT);
		while (error_.empty() && more() && peek() != u'|' && peek() != u')')
			cat->kids.push_back(repetition());
		return cat;
	}

	NodeP repetition() {
		NodeP atom_node = atom();
		while (error_.empty() && more()) {
			Node::Kind k;
			switch (peek()) {
			case u'*': k = Node::STAR; break;
			case u'+': k = Node::PLUS; break;
			case u'?': k = Node::QUEST; break;
			default: return atom_node;
			}
			pos_++;
			auto rep = leaf(k);
			rep->kids.push_back(std::move(atom_node));
			atom_node = std::move(rep);
		}
		return atom_node;
	}

	NodeP atom() {
		char16_t c = src_[pos_++];
		switch (c) {
		case u'.': return leaf(Node::ANY);
		case u'^': return leaf(Node::BOL);
		case u'$': return leaf(Node::EOL);
		case u'[': return char_class();
		case u'*':
		case u'+':
		case u'?': error_ = "nothing to repeat"; return leaf(Node::EMPTY);
		case u'(': {
			NodeP inner = alternation();
			if (error_.empty() && (!more() || peek() != u')'))
				error_ = "missing )";
			pos_++;
			return inner;
		}
		case u'\\': return escape();
		default: {
			auto n = leaf(Node::CHAR);
			n->c = c;
			return n;
		}
		}
	}

	// Appends the class named by \d, \w or \s to cls; false for other letters.
	static bool named_class(char16_t c, Pattern::CharClass &cls) {
		switch (c) {
		case u'd': cls.ranges = {{u'0', u'9'}}; return true;
		case u'w':
			cls.ranges = {{u'0', u'9'}, {u'A', u'Z'}, {u'a', u'z'}, {u'_', u'_'}};
			return true;
		case u's': cls.ranges = {{u' ', u' '}, {u'\t', u'\r'}}; return true;
		default: return false;
		}
	}

	NodeP escape() {
		if (!more()) {
			error_ = "trailing \\";
			return leaf(Node::EMPTY);
		}
		char16_t c = src_[pos_++];
		Pattern::CharClass cls;
		if (named_class(char16_t(c | 0x20), cls)
		    && (c == u'D' || c == u'W' || c == u'S' || c == u'd' || c == u'w'
		        || c == u's')) {
			cls.negated = c < u'a';
			return add_class(std::move(cls));
		}
		auto n = leaf(Node::CHAR);
		n->c = c == u't' ? u'\t' : c;
		return n;
	}

	NodeP char_class() {
		Pattern::CharClass cls;
		if (more() && peek() == u'^') {
			cls.negated = true;
			pos_++;
		}
		bool first = true;
		while (more() && (peek() != u']' || first)) {
			first = false;
			char16_t lo = class_char();
			char16_t hi = lo;
			if (pos_ + 1 < src_.size() && peek() == u'-' && src_[pos_ + 1] != u']') {
				pos_++;
				hi = class_char();
				if (hi < lo) {
					error_ = "bad range in class";
					return leaf(Node::EMPTY);
				}
			}
			cls.ranges.push_back({lo, hi});
		}
		if (!more()) {
			error_ = "missing ]";
			return leaf(Node::EMPTY);
		}
		pos_++;
		return add_class(std::move(cls));
	}

	// One character of a class, at either end of a range: \t is a tab,
	// a backslash before anything else makes that character literal.
	char16_t class_char() {
		char16_t c = src_[pos_++];
		if (c != u'\\' || !more())
			return c;
		c = src_[pos_++];
		return c == u't' ? u'\t' : c;
	}

	NodeP add_class(Pattern::CharClass cls) {
		cls.seal();
		auto n = leaf(Node::CLASS);
		n->cls = out_.classes_.size();
		out_.classes_.push_back(std::move(cls));
		return n;
	}

	size_t here() const { return out_.prog_.size(); }
	size_t push(Pattern::Inst::Op op) {
		out_.prog_.push_back({op});
		return here() - 1;
	}

	void emit(const Node &n) {
		using I = Pattern::Inst;
		auto &prog = out_.prog_;
		switch (n.kind) {
		case Node::CHAR: prog[push(I::CHAR)].c = n.c; break;
		case Node::ANY: push(I::ANY); break;
		case Node::CLASS: prog[push(I::CLASS)].x = n.cls; break;
		case Node::BOL: push(I::BOL); break;
		case Node::EOL: push(I::EOL); break;
		case Node::EMPTY: break;
		case Node::CAT:
			for (auto &k : n.kids)
				emit(*k);
			break;
		case Node::ALT: {
			size_t split = push(I::SPLIT);
			prog[split].x = here();
			emit(*n.kids[0]);
			size_t jmp = push(I::JMP);
			prog[split].y = here();
			emit(*n.kids[1]);
			prog[jmp].x = here();
			break;
		}
		case Node::STAR: {
			size_t split = push(I::SPLIT);
			prog[split].x = here();
			emit(*n.kids[0]);
			prog[push(I::JMP)].x = split;
			prog[split].y = here();
			break;
		}
		case Node::PLUS: {
			size_t start = here();
			emit(*n.kids[0]);
			size_t split = push(I::SPLIT);
			prog[split].x = start;
			prog[split].y = here();
			break;
		}
		case Node::QUEST: {
			size_t split = push(I::SPLIT);
			prog[split].x = here();
			emit(*n.kids[0]);
			prog[split].y = here();
			break;
		}
		}
	}

	std::u16string_view src_;
	Pattern &out_;
	size_t pos_ = 0;
	std::string error_;
};

std::optional<Pattern> Pattern::compile(std::u16string_view src, std::string &error) {
	if (src.size() > MAX_PATTERN) {
		error = "pattern too long";
		return std::nullopt;
	}
	Pattern p;
	Compiler c(src, p);
	if (!c.run(error))
		return std::nullopt;
	return p;
}

// Threads of one step: a program counter each, with the position where the
// thread's match began.  `seen` dedupes by program counter in O(1); the
// first thread to reach a counter has the earliest start, so it wins.
Search::Search(const Pattern &p, size_t from, size_t last_start)
    : i_(from), last_start_(last_start), cur_(p.prog_.size()), next_(p.prog_.size()) {}

std::optional<Match> Pattern::search(std::u16string_view text, size_t from, size_t last_start,
                                     bool *gave_up) const {
	Search s(*this, from, last_start);
	size_t steps = SIZE_MAX, budget = SEARCH_BUDGET;
	if (s.run(*this, text, steps, budget) == Search::State::gave_up) {
		if (gave_up)
			*gave_up = true;
		return std::nullopt;
	}
	return s.match();
}

// Follows the jumps and splits from pc at position i, adding the
// instructions that consume a character (and recording matches).
void Search::add(const Pattern &p, std::u16string_view text, Threads &list, size_t pc0,
                 size_t start, size_t i) {
	using Inst = Pattern::Inst;
	stack_.assign(1, pc0);
	while (!stack_.empty()) {
		size_t pc = stack_.back();
		stack_.pop_back();
		visits_++;
		if (list.seen[pc] == i)
			continue;
		list.seen[pc] = i;
		const Inst &in = p.prog_[pc];
		switch (in.op) {
		case Inst::JMP: stack_.push_back(in.x); break;
		case Inst::SPLIT:
			stack_.push_back(in.y);
			stack_.push_back(in.x);
			break;
		case Inst::BOL:
			if (i == 0 || text[i - 1] == u'\n')
				stack_.push_back(pc + 1);
			break;
		case Inst::EOL:
			if (i == text.size() || text[i] == u'\n')
				stack_.push_back(pc + 1);
			break;
		case Inst::MATCH:
			if (!best_ || start < best_->p0 || (start == best_->p0 && i > best_->p1))
				best_ = Match{start, i};
			break;
		default: list.threads.push_back({pc, start});
		}
	}
}

Search::State Search::run(const Pattern &p, std::u16string_view text, size_t &steps,
                          size_t &budget) {
	using Inst = Pattern::Inst;
	const size_t n = text.size();
	while (state_ == State::running) {
		size_t i = i_;
		if (i > n)
			return end(best_ ? State::found : State::not_found);
		if (!best_ && i <= last_start_)
			add(p, text, cur_, 0, i, i);
		if (cur_.threads.empty() && (best_ || i >= last_start_))
			return end(
				best_ ? State::found
				      : State::not_found); // nothing could start earlier or end later
		size_t cost = 1 + cur_.threads.size();
		if (cost > budget)
			return end(State::gave_up);
		budget -= cost;
		if (i == n)
			return end(best_ ? State::found : State::not_found);
		i_ = i + 1;
		if (!cur_.threads.empty()) {
			char16_t c = text[i];
			next_.threads.clear();
			for (auto [pc, start] : cur_.threads) {
				if (best_ && start > best_->p0)
					continue;
				const Inst &in = p.prog_[pc];
				bool ok = (in.op == Inst::CHAR && in.c == c)
				          || (in.op == Inst::ANY && c != u'\n')
				          || (in.op == Inst::CLASS && p.classes_[in.x].matches(c));
				if (ok)
					add(p, text, next_, pc + 1, start, i + 1);
			}
			std::swap(cur_, next_);
		}
		// A slice also counts the instructions followed between characters,
		// which a pattern of many empty loops makes many per thread.
		size_t work = cost + std::exchange(visits_, 0);
		if (work >= steps) {
			steps = 0;
			return state_;
		}
		steps -= work;
	}
	return state_;
}

} // namespace headless
