#include "engine/AlertExpression.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace vorn {
namespace {

// The text of a value that has no reading yet.
constexpr std::string_view kNoReading = "-";

bool isSeparator(char c) {
    return c == '(' || c == ')' || c == '&' || c == '|';
}

bool isOperator(char c) {
    return c == '@' || c == '#' || c == '<' || c == '>' || c == '=';
}

void replaceEvery(std::string& text, std::string_view pattern, std::string_view replacement) {
    std::size_t at = 0;
    while ((at = text.find(pattern, at)) != std::string::npos) {
        text.replace(at, pattern.size(), replacement);
        at += replacement.size();
    }
}

// The text from a segment's first "$" to the next one, or the whole segment without any "$".
std::string_view uidText(std::string_view segment) {
    const std::size_t first = segment.find('$');
    if (first == std::string_view::npos) return segment;
    const std::string_view rest = segment.substr(first + 1);
    return rest.substr(0, rest.find('$'));
}

// The leading number of a text as the standard conversion reads it; none when it begins with no
// number or the number is out of range.
std::optional<double> number(std::string_view text) {
    try {
        return readStod(text);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return std::nullopt;
}

// A recursive-descent reader of the reduced structure: "&" binds tighter than "|", both
// left-associative. Any text that breaks the grammar makes the whole expression false.
class Structure {
  public:
    Structure(const std::vector<char>& tokens) : tokens_(tokens) {}
    std::optional<bool> read() {
        const auto value = disjunction();
        if (!value || at_ != tokens_.size()) return std::nullopt;
        return value;
    }

  private:
    std::optional<bool> disjunction() {
        auto value = conjunction();
        while (value && peek() == '|') {
            ++at_;
            const auto right = conjunction();
            if (!right) return std::nullopt;
            value = *value || *right;
        }
        return value;
    }
    std::optional<bool> conjunction() {
        auto value = factor();
        while (value && peek() == '&') {
            ++at_;
            const auto right = factor();
            if (!right) return std::nullopt;
            value = *value && *right;
        }
        return value;
    }
    std::optional<bool> factor() {
        const char c = peek();
        if (c == '0' || c == '1') {
            ++at_;
            return c == '1';
        }
        if (c != '(') return std::nullopt;
        ++at_;
        const auto value = disjunction();
        if (!value || peek() != ')') return std::nullopt;
        ++at_;
        return value;
    }
    char peek() const { return at_ < tokens_.size() ? tokens_[at_] : '\0'; }

    const std::vector<char>& tokens_;
    std::size_t at_ = 0;
};

}  // namespace

std::int32_t readStoi(std::string_view text) {
    const std::string copy(text);
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(copy.c_str(), &end, 10);
    if (end == copy.c_str()) throw std::invalid_argument("invalid stoi argument");
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        throw std::out_of_range("stoi argument out of range");
    return static_cast<std::int32_t>(value);
}

std::int32_t readAlertField(std::string_view text) {
    try {
        return readStoi(text);
    } catch (const std::out_of_range&) {
        throw std::invalid_argument("Invalid argument");
    }
}

double readStod(std::string_view text) {
    const std::string copy(text);
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str()) throw std::invalid_argument("invalid stod argument");
    if (errno == ERANGE) throw std::out_of_range("stod argument out of range");
    return value;
}

AlertExpression::AlertExpression(std::string parameterExpression) : text_(std::move(parameterExpression)) {
    replaceEvery(text_, "==", "=");
    replaceEvery(text_, "&&", "&");
    replaceEvery(text_, "||", "|");

    int depth = 0;
    balanced_ = true;
    std::size_t start = 0;
    const auto addSegment = [&](std::size_t from, std::size_t to) {
        if (from >= to) return;
        const std::string_view segment = std::string_view(text_).substr(from, to - from);
        const std::int32_t uid = readStoi(uidText(segment));
        Condition condition;
        condition.bounded = from > 0 && to < text_.size();
        std::string_view operand = segment;  // where the operator is looked for
        std::string prefix;
        const std::size_t first = segment.find('$');
        if (first != std::string_view::npos) {
            const std::size_t second = segment.find('$', first + 1);
            if (second == std::string_view::npos) {
                pieces_.push_back({Piece::Text, 0, 0, std::string(segment)});
                return;
            }
            condition.hasUid = true;
            condition.uid = uid;
            const std::string_view digits = segment.substr(first + 1, second - first - 1);
            condition.canonical = digits == std::to_string(uid);
            prefix = std::string(segment.substr(0, first));
            operand = segment.substr(second + 1);
        }
        std::size_t op = 0;
        while (op < operand.size() && !isOperator(operand[op])) ++op;
        if (op == operand.size()) {
            pieces_.push_back({Piece::Text, 0, 0, std::string(segment)});
            return;
        }
        condition.left = prefix + std::string(operand.substr(0, op));
        condition.valueAt = prefix.size();
        condition.op = operand[op];
        for (const char c : operand.substr(op + 1)) {
            if (c != '$') condition.constant += c;
        }
        pieces_.push_back({Piece::Cond, 0, conditions_.size(), {}});
        conditions_.push_back(std::move(condition));
    };
    for (std::size_t i = 0; i < text_.size(); ++i) {
        const char c = text_[i];
        if (!isSeparator(c)) continue;
        addSegment(start, i);
        start = i + 1;
        pieces_.push_back({Piece::Separator, c, 0, {}});
        if (c == '(') ++depth;
        if (c == ')' && --depth < 0) balanced_ = false;
    }
    addSegment(start, text_.size());
    if (depth != 0) balanced_ = false;
}

bool AlertExpression::holds(const ValueLookup& values) const {
    if (text_.empty() || !balanced_) return false;
    std::vector<bool> truth(conditions_.size(), false);
    for (std::size_t i = 0; i < conditions_.size(); ++i) {
        const Condition& condition = conditions_[i];
        // A condition without a separator on one side ends the reduction: the rest stays text.
        if (!condition.bounded) return false;
        std::string left = condition.left;
        if (condition.hasUid) {
            const auto value = condition.canonical ? values(condition.uid) : std::nullopt;
            // No value, or a value without a reading yet: the condition does not hold, whatever
            // its operator.
            if (!value || *value == kNoReading) continue;
            left.insert(condition.valueAt, *value);
        }
        switch (condition.op) {
            case '<':
            case '>':
            case '=': {
                // A side that is no number (">=" whose constant begins with "=") makes only this
                // condition false.
                const auto a = number(left);
                const auto b = number(condition.constant);
                if (!a || !b) break;
                truth[i] = condition.op == '<' ? *a < *b : condition.op == '>' ? *a > *b : *a == *b;
                break;
            }
            case '@':
                truth[i] = left.find(condition.constant) != std::string::npos;
                break;
            default:
                truth[i] = left.find(condition.constant) == std::string::npos;
                break;
        }
    }
    std::vector<char> tokens;
    tokens.reserve(pieces_.size());
    for (const Piece& piece : pieces_) {
        if (piece.kind == Piece::Text) return false;
        tokens.push_back(piece.kind == Piece::Separator ? piece.separator
                                                        : (truth[piece.condition] ? '1' : '0'));
    }
    return Structure(tokens).read().value_or(false);
}

std::string AlertExpression::substituted(const ValueLookup& values) const {
    std::string out;
    out.reserve(text_.size() + 16);
    std::size_t index = 0;
    std::size_t from = 0;
    while (from <= text_.size()) {
        const std::size_t to = std::min(text_.find('$', from), text_.size());
        const std::string_view piece = std::string_view(text_).substr(from, to - from);
        std::optional<std::string> value;
        if (index % 2 == 1) {
            try {
                const std::int32_t uid = readStoi(piece);
                if (piece == std::to_string(uid)) value = values(uid);
            } catch (const std::invalid_argument&) {
            } catch (const std::out_of_range&) {
            }
        }
        out += value ? std::string_view(*value) : piece;
        if (to == text_.size()) break;
        from = to + 1;
        ++index;
    }
    return out;
}

std::vector<std::int32_t> alertParameterUids(const std::string& parameterExpression) {
    std::vector<std::int32_t> uids;
    std::size_t from = 0;
    std::size_t index = 0;
    while (from < parameterExpression.size()) {
        const std::size_t to = std::min(parameterExpression.find('$', from), parameterExpression.size());
        if (index % 2 == 1) {
            const std::int32_t uid = readStoi(std::string_view(parameterExpression).substr(from, to - from));
            bool seen = false;
            for (const auto known : uids) seen = seen || known == uid;
            if (!seen) uids.push_back(uid);
        }
        from = to + 1;
        ++index;
    }
    return uids;
}

void extractAlertUids(const std::string& parameterExpression, std::set<std::int32_t>& uids) {
    std::set<std::int32_t> found;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= parameterExpression.size(); ++i) {
        if (i < parameterExpression.size() && !isSeparator(parameterExpression[i])) continue;
        if (i > start)
            found.insert(readStoi(uidText(std::string_view(parameterExpression).substr(start, i - start))));
        start = i + 1;
    }
    // Every uid is read before any is kept: an expression that fails adds nothing.
    uids.insert(found.begin(), found.end());
}

std::string alertDisplayForm(std::string displayExpression) {
    replaceEvery(displayExpression, "@", " Containing ");
    replaceEvery(displayExpression, "#", " Notcontaining ");
    return displayExpression;
}

}  // namespace vorn
