#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// The deepest nesting of parentheses an alert expression may hold: far beyond what any alert
// needs, and shallow enough for the reading, a call per group, to stay well within a thread's stack.
inline constexpr std::size_t kMaxAlertGroupDepth = 1000;

// An expression that cannot be read: `Invalid expression "<text>": <why>`, the text as every
// refusal shows outside text (a long one by its first bytes and its length), once.
class ExpressionRefused : public std::invalid_argument {
  public:
    ExpressionRefused(std::string_view text, const std::string& why);
    // What cannot be read, without the expression before it.
    const std::string& why() const { return why_; }

  private:
    std::string why_;
};

// An alert's parameter expression, read once and whole: conditions "$uid$" operator constant,
// each between two of the separators "(", ")", "&" and "|", joined by "&" (binds tighter) and "|"
// and grouped by parentheses. What is stored is what is evaluated: the same reading refuses an
// expression when it is added and evaluates it on every sampling. A parameter's value is an opaque
// operand of its condition, so a value holding a separator, an operator character or "$" never
// changes the expression's shape.
class AlertExpression {
  public:
    // The current value text of a uid; none when the sampling has no value for it. May throw (a
    // value of the wrong type).
    using ValueLookup = std::function<std::optional<std::string>(std::int32_t uid)>;

    // Reads "==", "&&" and "||" as "=", "&" and "|". Throws ExpressionRefused with
    // `Invalid expression "<text>": <what cannot be read>` for anything but a whole expression: an
    // empty text, parentheses that do not pair, a connective without a condition on each side, text
    // outside a condition (a blank included), a condition without a separator on each side, a uid
    // that is no whole number from 0 to 2147483647, an operator other than <, >, =, @ and # (">="
    // and "<=" included), a constant of <, > or = that is no number, a constant holding "$" or an
    // operator character, parentheses nested deeper than kMaxAlertGroupDepth.
    explicit AlertExpression(std::string parameterExpression);

    // Whether the expression holds on these values. A condition whose uid has no value, or whose
    // value has no reading yet ("-"), does not hold, whatever its operator; nor does a "<", ">" or
    // "=" whose value begins with no number. The rest of the expression decides as usual. Throws
    // only what `values` throws.
    bool holds(const ValueLookup& values) const;

    // The expression as evaluated, with each parameter's value in place of "$uid$" (the uid's
    // digits where it has none), as stored with an occurrence.
    std::string substituted(const ValueLookup& values) const;

    // The uids it names, each once, in first-seen order.
    const std::vector<std::int32_t>& uids() const { return uids_; }

    // Whether `other` is read as this one is, so holds on the same values: the same conditions,
    // joined and grouped the same way, each with its uid, its operator ("==" is "=") and its
    // constant. A constant of <, > or = is read by its number ("90.0" is "90", blanks aside); one
    // of @ and # is a text, its blanks included ("Not Clipped" is not "NotClipped"), as are the
    // blanks around "$uid$" that it reaches (before the uid when it begins with a blank, after the
    // uid when it ends with one).
    bool readsAs(const AlertExpression& other) const;

  private:
    struct Condition {
        std::int32_t uid = 0;
        std::size_t from = 0;  // "$uid$" in text_
        std::size_t to = 0;
        std::string before;  // blanks before "$uid$"
        std::string after;   // blanks between "$uid$" and the operator
        char op = 0;
        std::string constant;
        double number = 0;  // the constant of <, > and =
    };
    // The expression in postfix order: a condition's index, or the connective '&' or '|'.
    struct Step {
        char connective = 0;
        std::size_t condition = 0;
    };

    std::string text_;
    std::vector<Condition> conditions_;
    std::vector<Step> postfix_;
    std::vector<std::int32_t> uids_;
};

// Inserts every uid named by a parameter expression; an empty one (a row left out of alerts) names
// none. Throws as the AlertExpression constructor, and then inserts nothing.
void extractAlertUids(const std::string& parameterExpression, std::set<std::int32_t>& uids);

// The display form: "@" as " Containing " and "#" as " Notcontaining ".
std::string alertDisplayForm(std::string displayExpression);

// The numbers of the alert requests, each read whole or refused (std::invalid_argument) with what
// was typed: a level 1 (information), 2 (warning) or 3 (error); a row index from 1 to 2147483647;
// a uid from 0 to 2147483647.
std::int32_t alertLevel(std::string_view text);
std::int32_t alertRowIndex(std::string_view text);
std::int32_t alertUid(std::string_view text);

}  // namespace vorn
