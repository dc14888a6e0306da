#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// An alert's parameter expression, parsed once: conditions "$uid$" operator constant between the
// separators "(", ")", "&" and "|". A parameter's value is an opaque operand of its condition, so a
// value holding a separator, an operator character or "$" never changes the expression's shape.
class AlertExpression {
  public:
    // The current value text of a uid; none when the sampling has no value for it. May throw (a
    // value of the wrong type).
    using ValueLookup = std::function<std::optional<std::string>(std::int32_t uid)>;

    // Normalises "==", "&&" and "||" and reads every uid: throws "invalid stoi argument" or
    // "stoi argument out of range" for a text between separators whose uid is no number.
    explicit AlertExpression(std::string parameterExpression);

    // Whether the expression holds on these values. A condition that cannot be evaluated does not
    // hold, and the rest of the expression is evaluated as usual: a uid without a value or whose
    // value has no reading yet ("-"), whatever the operator, and a "<", ">" or "=" whose value or
    // constant begins with no number (a constant of "=6" as "<=6" gives). Unbalanced parentheses, an empty
    // text and text that breaks the grammar do not hold. Throws only what `values` throws.
    bool holds(const ValueLookup& values) const;

    // The expression with each parameter's value in place of "$uid$" (the uid's digits where it
    // has none), as stored with an occurrence.
    std::string substituted(const ValueLookup& values) const;

  private:
    struct Condition {
        bool hasUid = false;
        std::int32_t uid = 0;
        bool canonical = false;   // the uid text is the uid's own decimal form, so it can have a value
        std::string left;         // the operand before the operator, without "$uid$": prefix + suffix
        std::size_t valueAt = 0;  // where the value goes inside `left`
        char op = 0;
        std::string constant;
        bool bounded = true;  // a separator stands on both sides
    };
    // One piece of the structure: a separator, a condition (its index) or other text.
    struct Piece {
        enum Kind { Separator, Cond, Text } kind;
        char separator = 0;
        std::size_t condition = 0;
        std::string text;
    };

    std::string text_;
    std::vector<Piece> pieces_;
    std::vector<Condition> conditions_;
    bool balanced_ = false;
};

// Reads a decimal integer as std::stoi does (leading blanks and a sign, then digits), with its
// failure texts "invalid stoi argument" and "stoi argument out of range".
std::int32_t readStoi(std::string_view text);
// A level, row index or uid of an alert request: read as readStoi, but a number past 32 bits is
// an "Invalid argument" like a missing field.
std::int32_t readAlertField(std::string_view text);
// Reads a number as std::stod does, with "invalid stod argument" and "stod argument out of range".
double readStod(std::string_view text);

// Inserts every uid named by a parameter expression (the texts between separators, each read from
// its first "$" to the next).
void extractAlertUids(const std::string& parameterExpression, std::set<std::int32_t>& uids);

// The uids between the first and second "$", the third and fourth, and so on, each once, in
// first-seen order; throws as readStoi.
std::vector<std::int32_t> alertParameterUids(const std::string& parameterExpression);

// The display form: "@" as " Containing " and "#" as " Notcontaining ".
std::string alertDisplayForm(std::string displayExpression);

}  // namespace vorn
