/*
 * Rewrites OpenCL C source text so that kernels calling the 8-lane shuffle can be built where
 * sub-groups do not exist. One forward scan skips comments, literals and preprocessor lines,
 * follows the brace depth to find kernel bodies, and notes the offsets where a scratch array must
 * be declared. The result is the prelude followed by the source with those declarations spliced
 * in. The prelude's shuffle macro refers to the array by the fixed name quorl_sg_scratch, so the
 * inserted declaration has to use the same name. The scan works on text alone and expands no
 * macros, which is why a macro that shuffles is handled by marking the kernels after it.
 */
#include "platform/vendor/opencl/SubGroupEmulation.h"

#include <cctype>
#include <regex>
#include <vector>

namespace vorn::vendor {
namespace {

// Sub-group lane l of a work-item is its linear local index modulo 8; its scratch slot is the
// linear index itself. The first barrier keeps a lane from overwriting a slot that another lane
// of the previous shuffle has yet to read.
constexpr std::string_view kPrelude = R"CL(#define cl_quorl_subgroups 1
#define QUORL_SUB_GROUP_SIZE 8u
inline uint quorl_sg_linear_id(void) {
    return (uint)(get_local_id(0) + get_local_size(0) * (get_local_id(1) + get_local_size(1) * get_local_id(2)));
}
inline uint quorl_sg_lane(void) { return quorl_sg_linear_id() % QUORL_SUB_GROUP_SIZE; }
inline float8 quorl_sg_exchange(float8 value, uint lane, __local float8* scratch) {
    const uint id = quorl_sg_linear_id();
    barrier(CLK_LOCAL_MEM_FENCE);
    scratch[id] = value;
    barrier(CLK_LOCAL_MEM_FENCE);
    return scratch[id - id % QUORL_SUB_GROUP_SIZE + lane % QUORL_SUB_GROUP_SIZE];
}
__attribute__((overloadable)) float quorl_sg_shuffle(float v, uint lane, __local float8* s) {
    return quorl_sg_exchange((float8)(v, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f), lane, s).s0;
}
__attribute__((overloadable)) float2 quorl_sg_shuffle(float2 v, uint lane, __local float8* s) {
    return quorl_sg_exchange((float8)(v, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f), lane, s).s01;
}
__attribute__((overloadable)) float4 quorl_sg_shuffle(float4 v, uint lane, __local float8* s) {
    return quorl_sg_exchange((float8)(v, 0.0f, 0.0f, 0.0f, 0.0f), lane, s).s0123;
}
__attribute__((overloadable)) float8 quorl_sg_shuffle(float8 v, uint lane, __local float8* s) {
    return quorl_sg_exchange(v, lane, s);
}
__attribute__((overloadable)) uint quorl_sg_shuffle(uint v, uint lane, __local float8* s) {
    return as_uint(quorl_sg_shuffle(as_float(v), lane, s));
}
__attribute__((overloadable)) int quorl_sg_shuffle(int v, uint lane, __local float8* s) {
    return as_int(quorl_sg_shuffle(as_float(v), lane, s));
}
#define quorl_sub_group_shuffle(value, lane) quorl_sg_shuffle((value), (uint)(lane), quorl_sg_scratch)
#define quorl_get_sub_group_local_id() quorl_sg_lane()
__constant sampler_t quorl_sg_sampler = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_NONE | CLK_FILTER_NEAREST;
// One pixel of four 8-bit channels back to the 32 bits it holds. The image's bytes are blue,
// green, red and alpha in memory order; read_imagef gives them as red, green, blue, alpha.
inline uint quorl_sg_pixel_bits(read_only image2d_t image, int x, int y) {
    const uint4 c = convert_uint4_sat_rte(read_imagef(image, quorl_sg_sampler, (int2)(x, y)) * 255.0f);
    return c.z | (c.y << 8) | (c.x << 16) | (c.w << 24);
}
// Eight rows from byte_coord; lane l reads the column byte_coord.x / 4 + l.
uint8 quorl_sub_group_block_read8(read_only image2d_t image, int2 byte_coord) {
    const int x = byte_coord.x / 4 + (int)quorl_sg_lane();
    const int y = byte_coord.y;
    return (uint8)(quorl_sg_pixel_bits(image, x, y), quorl_sg_pixel_bits(image, x, y + 1),
                   quorl_sg_pixel_bits(image, x, y + 2), quorl_sg_pixel_bits(image, x, y + 3),
                   quorl_sg_pixel_bits(image, x, y + 4), quorl_sg_pixel_bits(image, x, y + 5),
                   quorl_sg_pixel_bits(image, x, y + 6), quorl_sg_pixel_bits(image, x, y + 7));
}
#line 1
)CL";

// The cast matters because std::isalnum is undefined for negative values, which a plain char can
// hold for bytes outside ASCII.
bool isIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Whether the text holds the identifier as a whole word.
bool hasIdentifier(std::string_view text, std::string_view word) {
    // A hit inside a longer name is rejected and the search resumes one character later: in
    // "my_quorl_sub_group_shuffle" the underscore before the hit rules it out.
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const bool startOk = at == 0 || !isIdentChar(text[at - 1]);
        const bool endOk = at + word.size() >= text.size() || !isIdentChar(text[at + word.size()]);
        if (startOk && endOk) return true;
    }
    return false;
}

// The prelude indexes the scratch by linear local id, so one float8 per work-item is needed:
// reqd_work_group_size(16, 8, 1) gives 128. A header without the attribute, or with sizes spelled
// as macro names instead of digits, gets the default.
std::size_t scratchItems(std::string_view header) {
    static const std::regex reqd(R"(reqd_work_group_size\s*\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*\))");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(header.begin(), header.end(), m, reqd)) return kDefaultScratchItems;
    std::size_t items = 1;
    for (int i = 1; i <= 3; ++i) {
        const std::size_t n = std::stoul(m[i].str());
        // One dimension out of range discards the whole product. The bound also keeps three
        // factors at or below 2^36.
        if (n == 0 || n > 4096) return kDefaultScratchItems;
        items *= n;
    }
    return items;
}

// Text to put before the character at this offset of the original source. The scan only moves
// forward, so the offsets come out in ascending order, which the final splice relies on.
struct Insertion {
    std::size_t at;
    std::string text;
};

}  // namespace

std::string addSubGroupEmulation(std::string_view source) {
    std::vector<Insertion> insertions;
    std::size_t depth = 0;
    std::size_t boundary = 0;  // start of the current top-level declaration
    // Set by the kernel keyword at top level and held until the body opens or a semicolon ends the
    // declaration.
    bool kernelPending = false;
    bool inKernel = false;
    bool shuffles = false;       // the current kernel's body calls the shuffle
    bool macroShuffles = false;  // a macro defined so far calls it
    std::size_t bodyOpen = 0;
    std::size_t headerStart = 0;
    // Stays true across leading blanks, so an indented '#' still counts as a directive.
    bool lineStart = true;
    const std::size_t n = source.size();
    for (std::size_t i = 0; i < n;) {
        const char c = source[i];
        if (c == '\n') {
            lineStart = true;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        const bool atLineStart = lineStart;
        lineStart = false;
        if (c == '#' && atLineStart) {  // a preprocessor line, with its continuations
            // A backslash takes the next character with it, so an escaped newline does not end the
            // directive and braces in a continued macro never reach the depth count. The final
            // newline is left for the main loop, which then sets lineStart.
            const std::size_t start = i;
            while (i < n && source[i] != '\n') i += (source[i] == '\\' && i + 1 < n) ? 2 : 1;
            // A macro that shuffles makes every later kernel a candidate: its uses are not visible here.
            macroShuffles =
                macroShuffles || hasIdentifier(source.substr(start, i - start), "quorl_sub_group_shuffle");
            if (depth == 0) boundary = i;
            continue;
        }
        if (c == '/' && i + 1 < n && source[i + 1] == '/') {
            while (i < n && source[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && source[i + 1] == '*') {
            const std::size_t end = source.find("*/", i + 2);
            // An unclosed comment runs to the end of the source.
            i = end == std::string_view::npos ? n : end + 2;
            continue;
        }
        if (c == '"' || c == '\'') {
            // A newline also ends the literal, so a lone apostrophe cannot swallow the rest of the
            // program.
            for (++i; i < n && source[i] != c && source[i] != '\n'; ++i) {
                if (source[i] == '\\') ++i;
            }
            ++i;
            continue;
        }
        if (isIdentChar(c)) {
            const std::size_t start = i;
            while (i < n && isIdentChar(source[i])) ++i;
            // The identifier is consumed whole, so the comparisons below match complete words
            // only.
            const std::string_view word = source.substr(start, i - start);
            if (depth == 0 && (word == "kernel" || word == "__kernel")) kernelPending = true;
            if (inKernel && word == "quorl_sub_group_shuffle") shuffles = true;
            continue;
        }
        if (c == '{') {
            if (depth == 0 && kernelPending) {
                inKernel = true;
                shuffles = false;
                bodyOpen = i;
                // The header reaches back to the start of the declaration, because the size
                // attribute may stand before the kernel keyword.
                headerStart = boundary;
            }
            ++depth;
        } else if (c == '}') {
            // The depth is unsigned, so a stray closing brace must not take it below zero.
            if (depth > 0) --depth;
            if (depth == 0) {
                if (inKernel) {
                    // Decided only at the closing brace, once the whole body has been seen. With a
                    // shuffling macro defined, the array is added even if the kernel never uses
                    // that macro.
                    if (shuffles || macroShuffles) {
                        const std::size_t items =
                            scratchItems(source.substr(headerStart, bodyOpen - headerStart));
                        // Placed right after the opening brace and without a newline, so the
                        // program's line numbers do not shift.
                        insertions.push_back({bodyOpen + 1, " __local float8 quorl_sg_scratch[" +
                                                                std::to_string(items) + "];"});
                    }
                }
                inKernel = false;
                kernelPending = false;
                boundary = i + 1;
            }
        } else if (c == ';' && depth == 0) {
            // A kernel prototype ends here; otherwise the next helper function's body would be
            // taken for a kernel.
            kernelPending = false;
            boundary = i + 1;
        }
        ++i;
    }

    std::string out(kPrelude);
    // With a three-digit size an insertion is 38 characters long, so 48 for each avoids a
    // reallocation.
    out.reserve(kPrelude.size() + source.size() + insertions.size() * 48);
    std::size_t from = 0;
    // Each round copies the untouched source up to the insertion point and then the new text; the
    // remainder follows after the loop, which is the whole source when nothing was inserted.
    for (const Insertion& ins : insertions) {
        out.append(source.substr(from, ins.at - from));
        out.append(ins.text);
        from = ins.at;
    }
    out.append(source.substr(from));
    return out;
}

}  // namespace vorn::vendor
