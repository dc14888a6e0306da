/*
 * Parses alert expressions such as "($12$>80&&$7$@Hot)", evaluates them against current values and
 * renders or compares them. The constructor normalises the text, cuts it into tokens and lets
 * Grammar drive two callbacks that fill the list of conditions and a postfix program referring to
 * them. Evaluation, substitution and comparison work from these stored results without parsing
 * again. Whatever does not fit is refused with an exception that quotes the text as typed. The
 * functions at the end read the level, row index and uid arguments with the same kind of refusal.
 */
#include "engine/AlertExpression.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "app/QuotedText.h"
#include "sdk/numbers/Numbers.h"

namespace vorn {
namespace {

// The text of a value that has no reading yet.
constexpr std::string_view kNoReading = "-";
constexpr std::string_view kOperators = "<>=@#";
constexpr std::string_view kBlanks = " \t";
// Kept in 64 bits to serve as a bound for numbers::whole; what passes it fits in 32 bits, so the
// casts below lose nothing.
constexpr std::int64_t kLargest = INT32_MAX;

// One character is enough to test because the constructor has already shortened "&&" and "||".
bool isSeparator(char c) {
    return c == '(' || c == ')' || c == '&' || c == '|';
}

bool isBlank(std::string_view text) {
    return text.find_first_not_of(kBlanks) == std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) + 1 - first);
}

// Built anew in one pass: replacing in place moves the rest of the text at every match, which
// for a long expression of many "&&" takes time that grows with the square of its length.
void replaceEvery(std::string& text, std::string_view pattern, std::string_view replacement) {
    std::size_t at = text.find(pattern);
    if (at == std::string::npos) return;
    std::string result;
    result.reserve(text.size());
    std::size_t from = 0;
    // The search resumes after the match in the old text, so replacements are not scanned again:
    // "===" becomes "==", not "=".
    for (; at != std::string::npos; at = text.find(pattern, from)) {
        result.append(text, from, at - from);
        result.append(replacement);
        from = at + pattern.size();
    }
    result.append(text, from, std::string::npos);
    text = std::move(result);
}

// The leading number of a value text, as the readers write values ("47.5 W" is 47.5); none when
// it begins with no number or the number is out of range.
std::optional<double> leadingNumber(const std::string& text) {
    // strtod sets errno on a range error but does not clear it otherwise, so an earlier failure
    // would look like one of this number.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || errno == ERANGE) return std::nullopt;
    return value;
}

// One piece of the expression: a separator, or the text between two separators.
struct Token {
    char separator = 0;  // 0 for a text
    std::string_view text;
    std::size_t at = 0;
};

// Reads the tokens in the order of the grammar, "&" binding tighter than "|", and writes the
// postfix order; refuses the first thing that does not fit.
class Grammar {
  public:
    Grammar(const std::vector<Token>& tokens, const std::function<void(std::size_t)>& condition,
            const std::function<void(char)>& connective,
            const std::function<void(const std::string&)>& refuse)
        : tokens_(tokens), condition_(condition), connective_(connective), refuse_(refuse) {}

    // One complete disjunction must use up all tokens. What is left is either a surplus ")" or
    // something that follows without a connective.
    void read() {
        disjunction();
        if (at_ == tokens_.size()) return;
        if (peek() == ')') refuse_("a \")\" closes no \"(\"");
        refuse_("two conditions stand without \"&&\" or \"||\" between them");
    }

  private:
    void disjunction() {
        conjunction();
        while (peek() == '|') {
            ++at_;
            conjunction();
            // Written after both sides, which gives postfix order: for 1|2&3 the steps come out as
            // 1 2 3 & |, since conjunction has written its "&" before control returns here.
            connective_('|');
        }
    }
    void conjunction() {
        factor();
        while (peek() == '&') {
            ++at_;
            factor();
            connective_('&');
        }
    }
    void factor() {
        // Used only to choose the message: the same token is a different mistake after "(" than
        // after a connective.
        const char previous = at_ > 0 ? tokens_[at_ - 1].separator : 0;
        // refuse_ has to throw. If it returned, the code below would read past the last token.
        if (at_ == tokens_.size()) {
            if (previous == '(') refuse_("a \"(\" is not closed");
            refuse_("\"&&\" or \"||\" has no condition after it");
        }
        const Token& token = tokens_[at_];
        if (token.separator == 0) {
            condition_(at_++);
            return;
        }
        if (token.separator == '&' || token.separator == '|')
            refuse_("\"&&\" or \"||\" has no condition before it");
        if (token.separator == ')') {
            if (previous == '(') refuse_("\"()\" holds no condition");
            if (previous == '&' || previous == '|') refuse_("\"&&\" or \"||\" has no condition after it");
            refuse_("a \")\" closes no \"(\"");
        }
        ++at_;  // "("
        disjunction();
        if (at_ == tokens_.size()) refuse_("a \"(\" is not closed");
        // The group ended on a text or a "(", so a connective is missing between two conditions.
        if (peek() != ')') refuse_("two conditions stand without \"&&\" or \"||\" between them");
        ++at_;
    }
    // The separator at the reading position; a text or the end reads as none.
    char peek() const { return at_ < tokens_.size() ? tokens_[at_].separator : 0; }

    // These are references, so the tokens and the callbacks must outlive the Grammar; the
    // constructor below passes named locals.
    const std::vector<Token>& tokens_;
    const std::function<void(std::size_t)>& condition_;
    const std::function<void(char)>& connective_;
    const std::function<void(const std::string&)>& refuse_;
    std::size_t at_ = 0;
};

// Whether more than kMaxAlertGroupDepth groups are open at some place of the text. The grammar
// reads a group by a call deeper, and the groups open where it reads are those counted here, so
// the bound, checked before anything is read, keeps every reading within a thread's stack.
bool groupsNestTooDeep(std::string_view text) {
    std::size_t open = 0;
    for (const char c : text) {
        if (c == '(' && ++open > kMaxAlertGroupDepth) return true;
        // A surplus ")" is left for the grammar to refuse; counting below zero would wrap the
        // unsigned counter round to a huge depth.
        if (c == ')' && open > 0) --open;
    }
    return false;
}

}  // namespace

// what() carries the shortened expression together with the reason, while why_ keeps the reason
// alone.
ExpressionRefused::ExpressionRefused(std::string_view text, const std::string& why)
    : std::invalid_argument("Invalid expression " + quotedText(text, kShownTextBytes) + ": " + why),
      why_(why) {}

// text_ is rewritten only by the three replacements at the start. After that it must stay as it
// is, because the tokens are views into it and each condition keeps offsets into it for
// substituted().
AlertExpression::AlertExpression(std::string parameterExpression) : text_(std::move(parameterExpression)) {
    // The messages quote what the user typed, not the shortened form in text_.
    const std::string typed = text_;
    const std::function<void(const std::string&)> refuse = [&typed](const std::string& why) {
        throw ExpressionRefused(typed, why);
    };
    replaceEvery(text_, "==", "=");
    replaceEvery(text_, "&&", "&");
    replaceEvery(text_, "||", "|");
    if (text_.empty()) refuse("it is empty");
    if (groupsNestTooDeep(text_))
        refuse("its parentheses nest deeper than " + std::to_string(kMaxAlertGroupDepth) + " levels");

    std::vector<Token> tokens;
    std::size_t start = 0;
    const std::string_view text(text_);
    // The extra round at i == size closes a piece that runs to the end. "($1$>5)" gives "(" at 0,
    // "$1$>5" at 1 and ")" at 6; adjacent separators have nothing between them and yield no text
    // token.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isSeparator(text[i])) continue;
        if (i > start) {
            const std::string_view piece = text.substr(start, i - start);
            if (isBlank(piece))
                refuse("a blank stands outside a condition (before or after \"(\", \")\", \"&&\" or \"||\")");
            tokens.push_back({0, piece, start});
        }
        if (i < text.size()) tokens.push_back({text[i], text.substr(i, 1), i});
        start = i + 1;
    }

    // Called by the grammar for each text token, from left to right, so conditions_ ends up in the
    // order of the text. The checks run from the uid to the constant, and the first that fails
    // decides the message.
    const std::function<void(std::size_t)> condition = [&](std::size_t index) {
        const Token& token = tokens[index];
        const std::string_view piece = token.text;
        const std::string shown = quotedText(piece, kShownTextBytes);
        const std::size_t first = piece.find('$');
        const std::size_t second = first == std::string_view::npos ? first : piece.find('$', first + 1);
        if (second == std::string_view::npos || !isBlank(piece.substr(0, first)))
            refuse(shown + " is no condition: a condition is $<uid>$, an operator and a constant");
        const std::string_view uidText = piece.substr(first + 1, second - first - 1);
        const auto uid = numbers::whole(uidText, 0, kLargest);
        if (!uid)
            refuse(quotedText("$" + std::string(uidText) + "$", kShownTextBytes) +
                   " names no uid: a uid is a whole number from 0 to " + std::to_string(kLargest));
        const std::string_view rest = piece.substr(second + 1);
        const std::size_t op = rest.find_first_of(kOperators);
        if (op == std::string_view::npos || !isBlank(rest.substr(0, op)))
            refuse(shown + " has no operator after its uid: the operators are <, >, =, @ and #");
        Condition read;
        read.uid = static_cast<std::int32_t>(*uid);
        // from and to enclose "$uid$" with both dollar signs: "$12$" at offset 1 gives 1 and 5.
        // The blanks around it are kept separately for the text operators.
        read.from = token.at + first;
        read.to = token.at + second + 1;
        read.before = std::string(piece.substr(0, first));
        read.after = std::string(rest.substr(0, op));
        read.op = rest[op];
        read.constant = std::string(rest.substr(op + 1));
        // Catches two-character operators: "<=5" would otherwise read as "<" with the constant
        // "=5". The message shows both characters.
        if (!read.constant.empty() && kOperators.find(read.constant[0]) != std::string_view::npos)
            refuse(shown + ": " + quotedText(rest.substr(op, 2)) +
                   " is no operator: the operators are <, >, =, @ and #");
        if (read.constant.find('$') != std::string::npos)
            refuse(shown + ": a constant holds no \"$\" (a condition names one value)");
        if (read.constant.find_first_of(kOperators) != std::string::npos)
            refuse(shown + ": a constant holds none of the operator characters <, >, =, @ and #");
        if (read.op == '<' || read.op == '>' || read.op == '=') {
            // Blanks around a number do not count, while a text constant keeps its blanks as part
            // of what is searched for.
            const auto number = numbers::real(trimmed(read.constant));
            if (!number)
                refuse(shown + ": the constant " + quotedText(read.constant, kShownTextBytes) +
                       " is no number");
            read.number = *number;
        }
        // Between two separators there is at most one text, so only the first or last token can
        // lack a separator on one side. A bare "$1$>5" is refused for this reason and "($1$>5)" is
        // accepted.
        if (index == 0 || index + 1 == tokens.size())
            refuse(shown + " stands without a separator on each side: write it in parentheses");
        if (std::find(uids_.begin(), uids_.end(), read.uid) == uids_.end()) uids_.push_back(read.uid);
        // The index is taken before the condition is appended, so it is the position the condition
        // is about to get.
        postfix_.push_back({0, conditions_.size()});
        conditions_.push_back(std::move(read));
    };
    const std::function<void(char)> connective = [this](char c) { postfix_.push_back({c, 0}); };
    Grammar(tokens, condition, connective, refuse).read();
}

// Settles every condition first, then runs the postfix steps over the results. The lookup is asked
// once per condition, so a uid used twice is looked up twice.
bool AlertExpression::holds(const ValueLookup& values) const {
    std::vector<bool> truth(conditions_.size(), false);
    for (std::size_t i = 0; i < conditions_.size(); ++i) {
        const Condition& condition = conditions_[i];
        const auto value = values(condition.uid);
        // No value, or a value without a reading yet: the condition does not hold, whatever its
        // operator.
        if (!value || *value == kNoReading) continue;
        switch (condition.op) {
            case '<':
            case '>':
            case '=': {
                // A value that begins with no number makes only this condition false.
                const auto number = leadingNumber(*value);
                if (!number) break;
                truth[i] = condition.op == '<'   ? *number < condition.number
                           : condition.op == '>' ? *number > condition.number
                                                 : *number == condition.number;
                break;
            }
            default: {
                // The blanks typed around "$uid$" belong to the searched text. With "( $7$ @Hot )"
                // the constant "Hot " matches the value "Hot" because of the blank before the "@".
                const std::string left = condition.before + *value + condition.after;
                const bool found = left.find(condition.constant) != std::string::npos;
                truth[i] = condition.op == '@' ? found : !found;
                break;
            }
        }
    }
    // With conditions false, true, true and the steps 1 2 3 & |, the "&" turns the upper two into
    // true and the "|" joins that with false to give true. The grammar writes a connective only
    // after both its operands, so two entries are there when one is reached.
    std::vector<bool> stack;
    for (const Step& step : postfix_) {
        if (step.connective == 0) {
            stack.push_back(truth[step.condition]);
            continue;
        }
        const bool right = stack.back();
        stack.pop_back();
        stack.back() = step.connective == '&' ? (stack.back() && right) : (stack.back() || right);
    }
    return !stack.empty() && stack.back();
}

// Copies the text between conditions unchanged and puts the value in place of each "$uid$". This
// needs the conditions in ascending text order, which the constructor provides. With 12 reading
// "47.5 W", "($12$>40)" becomes "(47.5 W>40)"; without a value the bare uid remains, "(12>40)".
std::string AlertExpression::substituted(const ValueLookup& values) const {
    std::string out;
    out.reserve(text_.size() + 16);
    std::size_t from = 0;
    for (const Condition& condition : conditions_) {
        out.append(text_, from, condition.from - from);
        const auto value = values(condition.uid);
        out += value ? *value : std::to_string(condition.uid);
        from = condition.to;
    }
    out.append(text_, from);
    return out;
}

namespace {

bool beginsBlank(std::string_view text) {
    return !text.empty() && kBlanks.find(text.front()) != std::string_view::npos;
}

bool endsBlank(std::string_view text) {
    return !text.empty() && kBlanks.find(text.back()) != std::string_view::npos;
}

}  // namespace

// Compares the postfix steps, so parentheses that change no grouping are ignored: "(($1$>5))"
// reads as "($1$>5)". Order does count, so two expressions with their conditions swapped differ
// here even when they hold for the same values.
bool AlertExpression::readsAs(const AlertExpression& other) const {
    if (postfix_.size() != other.postfix_.size()) return false;
    for (std::size_t i = 0; i < postfix_.size(); ++i) {
        const Step& step = postfix_[i];
        const Step& theirs = other.postfix_[i];
        if (step.connective != theirs.connective) return false;
        if (step.connective != 0) continue;
        const Condition& mine = conditions_[step.condition];
        const Condition& compared = other.conditions_[theirs.condition];
        if (mine.uid != compared.uid || mine.op != compared.op) return false;
        if (mine.op == '<' || mine.op == '>' || mine.op == '=') {
            // Compared as numbers, so "5" and "5.0" are the same; blanks play no part in these
            // operators.
            if (mine.number != compared.number) return false;
            continue;
        }
        // A text is looked for in the value with the blanks around "$uid$", blanks and all: the
        // blanks before the value count when the constant begins with one, those after it when
        // it ends with one.
        if (mine.constant != compared.constant) return false;
        if (beginsBlank(mine.constant) && mine.before != compared.before) return false;
        if (endsBlank(mine.constant) && mine.after != compared.after) return false;
    }
    return true;
}

void extractAlertUids(const std::string& parameterExpression, std::set<std::int32_t>& uids) {
    // An empty text adds no uids, whereas the constructor would refuse it. Any other text is
    // parsed completely before the set is touched, so a refusal leaves uids unchanged.
    if (parameterExpression.empty()) return;
    const AlertExpression expression(parameterExpression);
    uids.insert(expression.uids().begin(), expression.uids().end());
}

std::string alertDisplayForm(std::string displayExpression) {
    // Every "@" and "#" is replaced wherever it stands, and the words bring their own blanks:
    // "(CPU@Hot)" becomes "(CPU Containing Hot)".
    replaceEvery(displayExpression, "@", " Containing ");
    replaceEvery(displayExpression, "#", " Notcontaining ");
    return displayExpression;
}

namespace {

// A whole number within [low, high], or refused with what was typed and what is taken.
std::int32_t wholeOrRefused(std::string_view text, std::int64_t low, std::int64_t high, const char* name,
                            const std::string& taken) {
    const auto value = numbers::whole(text, low, high);
    if (!value)
        throw std::invalid_argument(std::string("Invalid ") + name + " " + quotedText(text, kShownTextBytes) +
                                    ": " + taken);
    // The cast keeps the value only while low and high lie within 32 bits, as they do for the
    // three callers below.
    return static_cast<std::int32_t>(*value);
}

}  // namespace

std::int32_t alertLevel(std::string_view text) {
    return wholeOrRefused(text, 1, 3, "level", "a level is 1 (information), 2 (warning) or 3 (error)");
}

// Rows count from 1, so 0 is refused here although it is a valid uid.
std::int32_t alertRowIndex(std::string_view text) {
    return wholeOrRefused(text, 1, kLargest, "row index",
                          "a row index is a whole number from 1 to " + std::to_string(kLargest));
}

std::int32_t alertUid(std::string_view text) {
    return wholeOrRefused(text, 0, kLargest, "uid",
                          "a uid is a whole number from 0 to " + std::to_string(kLargest));
}

}  // namespace vorn
