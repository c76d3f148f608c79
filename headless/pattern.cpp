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
Search::Search(size_t prog_size, size_t first, size_t end)
    : first_(first), end_(end), i_(first), cur_(prog_size), next_(prog_size) {}

Search::Search(const Pattern &p, size_t from, size_t last_start)
    : Search(p.prog_.size(), from, last_start == SIZE_MAX ? SIZE_MAX : last_start + 1) {}

std::optional<Match> Pattern::search(TextView text, size_t from, size_t last_start,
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
void Search::add(const Pattern &p, const TextView &text, Threads &list, size_t pc0, size_t start,
                 size_t i) {
	using Inst = Pattern::Inst;
	stack_.assign(1, pc0);
	bool gave_way = false;
	while (!stack_.empty()) {
		size_t pc = stack_.back();
		stack_.pop_back();
		visits_++;
		if (list.seen[pc] == i) {
			gave_way |= list.owner[pc] != start;
			continue;
		}
		list.seen[pc] = i;
		list.owner[pc] = start;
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
	if (gave_way)
		gave_way_ = std::max(gave_way_, start);
}

Search::State Search::run(const Pattern &p, TextView text, size_t &steps, size_t &budget) {
	while (patch_) {
		State s = patch_->run(p, text, steps, budget);
		if (s == State::gave_up)
			return end(State::gave_up);
		if (s == State::found) {
			best_ = patch_->best_;
			patch_.reset();
			return end(State::found);
		}
		if (s == State::running) {
			if (patch_->i_ != i_ || state_ != State::running)
				return State::running; // out of steps
			merge_patch();
		} else {
			// Every start the patch took up has died by where it stopped,
			// and this search's own starts all lie after them.
			size_t died = patch_->i_, above = patch_->end_;
			for (auto &[at, earliest] : marks_)
				if (at >= died && earliest < above)
					earliest = uint32_t(above);
			patch_.reset();
		}
		if (steps == 0)
			return state_ == State::running ? State::running : state_;
	}
	if (state_ != State::running)
		return state_;
	return main_run(p, text, steps, budget);
}

Search::State Search::main_run(const Pattern &p, TextView text, size_t &steps, size_t &budget) {
	using Inst = Pattern::Inst;
	const size_t n = text.size();
	while (state_ == State::running) {
		size_t i = i_;
		if (i == stop_at_)
			return State::running; // a patch, where its search stands
		if (i > n)
			return end(best_ ? State::found : State::not_found);
		if (!best_ && i < end_)
			add(p, text, cur_, 0, i, i);
		if (cur_.threads.empty() && (best_ || i + 1 >= end_))
			return end(
				best_ ? State::found
				      : State::not_found); // nothing could start earlier or end later
		if (marks_.empty() || i >= marks_.back().first + MARK)
			marks_.push_back(
				{uint32_t(i),
			         uint32_t(cur_.threads.empty() ? i : cur_.threads.front().start)});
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
			for (const Thread &t : cur_.threads) {
				if (best_ && t.start > best_->p0)
					continue;
				const Inst &in = p.prog_[t.pc];
				bool ok = (in.op == Inst::CHAR && in.c == c)
				          || (in.op == Inst::ANY && c != u'\n')
				          || (in.op == Inst::CLASS && p.classes_[in.x].matches(c));
				if (ok)
					add(p, text, next_, t.pc + 1, t.start, i + 1);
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

// Positions moved by a change lose their meaning as steps in `seen`: the
// threads of this step are marked again, under the position they are at now.
void Search::forget_seen() {
	std::fill(cur_.seen.begin(), cur_.seen.end(), SIZE_MAX);
	std::fill(next_.seen.begin(), next_.seen.end(), SIZE_MAX);
	for (const Thread &t : cur_.threads) {
		cur_.seen[t.pc] = i_;
		cur_.owner[t.pc] = t.start;
	}
}

// The patch stands where this search does: its threads, of earlier starts,
// go first, and a thread of this search at the same instruction, with its
// later start, gives way.
void Search::merge_patch() {
	std::vector<Thread> merged = std::move(patch_->cur_.threads);
	std::fill(cur_.seen.begin(), cur_.seen.end(), SIZE_MAX);
	for (const Thread &t : merged)
		cur_.seen[t.pc] = i_;
	for (const Thread &t : cur_.threads)
		if (cur_.seen[t.pc] != i_) {
			cur_.seen[t.pc] = i_;
			merged.push_back(t);
		} else {
			gave_way_ = std::max(gave_way_, t.start);
		}
	cur_.threads = std::move(merged);
	gave_way_ = std::max(gave_way_, patch_->gave_way_);
	forget_seen();
	if (patch_->best_)
		best_ = patch_->best_;
	patch_.reset();
}

// Moves every position at or after p1 by the change of length, for a
// change that lies wholly before what the search depends on.
void Search::shift(size_t p0, size_t p1, size_t n) {
	auto moved = [&](size_t x) { return x - (p1 - p0) + n; };
	first_ = moved(first_);
	i_ = moved(i_);
	for (Thread &t : cur_.threads)
		t.start = moved(t.start);
	if (gave_way_ > 0)
		gave_way_ = moved(gave_way_);
	if (best_)
		best_ = Match{moved(best_->p0), moved(best_->p1)};
	for (auto &[at, earliest] : marks_) {
		at = uint32_t(moved(at));
		earliest = uint32_t(moved(earliest));
	}
	forget_seen();
}

// Where to search again from for a change at p0: the earliest start alive
// at the last mark before the change, since every earlier one had died
// before the changed text.
size_t Search::restart_point(size_t p0) const {
	auto after = std::lower_bound(marks_.begin(), marks_.end(), p0,
	                              [](const auto &m, size_t p) { return m.first < p; });
	size_t r = after == marks_.begin() ? first_ : std::prev(after)->second;
	return std::min(r, p0);
}

void Search::edited(size_t p0, size_t p1, size_t n, size_t end) {
	end_ = end;
	if (state_ == State::found || state_ == State::gave_up)
		return;
	auto left = [&](size_t x) { return x > p1 ? x - (p1 - p0) + n : x > p0 ? p0 : x; };
	// The state at i_ depends on the text up to i_ (a $ looks at it) and
	// from just before first_ (a ^ looks there).
	if (p0 > i_)
		return;
	if (p1 < first_) {
		shift(p0, p1, n);
		if (patch_) {
			patch_->edited(p0, p1, n, std::min(patch_->end_ - (p1 - p0) + n, end_));
			patch_->stop_at_ = i_;
		}
		return;
	}
	size_t r = restart_point(p0);
	first_ = left(first_);
	// A match whose threads had all died before the change stands.
	auto settled = [&](size_t from) { return best_ && best_->p0 < from; };
	if (settled(r) && !patch_) {
		cur_.threads.clear();
		return;
	}
	auto drop_marks_from = [&](size_t from) {
		while (!marks_.empty() && marks_.back().first >= from)
			marks_.pop_back();
	};
	// A match found already stops new starts: losing it to the change
	// loses them too.
	bool loses_match = best_ && best_->p0 <= p1 && !settled(r);
	if (p1 >= i_ || loses_match) {
		// The change reaches where the search stands: search again from
		// the restart point, the patch's starts included.
		if (patch_)
			r = std::min(r, left(patch_->first_));
		patch_.reset();
		i_ = r;
		gave_way_ = left(gave_way_);
		cur_.threads.clear();
		if (!settled(r))
			best_.reset();
		drop_marks_from(r);
		forget_seen();
		state_ = State::running;
		return;
	}
	// The threads of starts after the change go on where they stand; those
	// of earlier starts, and the starts within it, are the patch's, as are
	// the later starts that gave way to a thread now dropped.
	size_t touched_end = std::min(p0 + n + 1, end_);
	bool drops = !cur_.threads.empty() && cur_.threads.front().start <= p1;
	if (drops && gave_way_ > p1)
		touched_end = std::min(std::max(touched_end, left(gave_way_) + 1), end_);
	gave_way_ = left(gave_way_);
	std::erase_if(cur_.threads, [&](const Thread &t) { return t.start <= p1; });
	std::vector<std::pair<uint32_t, uint32_t>> marks;
	for (auto [at, earliest] : marks_) {
		if (at >= p0 && at < p1)
			continue;
		if (at >= p0)
			earliest = uint32_t(std::min<size_t>(earliest, r));
		marks.push_back({uint32_t(left(at)), earliest});
	}
	marks_ = std::move(marks);
	i_ = left(i_);
	for (Thread &t : cur_.threads)
		t.start = left(t.start);
	if (best_)
		best_ = Match{left(best_->p0), left(best_->p1)};
	forget_seen();
	if (patch_ && p0 > patch_->i_ && r >= patch_->first_
	    && (r >= patch_->i_ || patch_->i_ <= patch_->end_)) {
		// The change lies ahead of the patch, and the starts it touched
		// lie within what the patch still reaches: it takes them up as it
		// goes.
		patch_->end_ = std::min(std::max(left(patch_->end_), touched_end), end_);
	} else {
		if (patch_) {
			r = std::min(r, left(patch_->first_));
			touched_end = std::min(std::max(touched_end, left(patch_->end_)), end_);
		}
		patch_.reset();
		if (r >= touched_end)
			return;
		patch_.reset(new Search(cur_.seen.size(), r, touched_end));
	}
	patch_->stop_at_ = state_ == State::running ? i_ : SIZE_MAX;
}

} // namespace headless
