#pragma once
// PoCL has no sub-groups. Programs written for the maker's 8-lane sub-group built-ins
// (quorl_sub_group_shuffle, quorl_sub_group_block_read8) build on it after this rewrite: a prelude
// emulates the shuffle through local memory and barriers and the block read through image reads,
// and each kernel that shuffles gets the local scratch array the emulation needs.
//
// Limits of the emulation: sub-groups are 8 consecutive work-items of the work-group's linear
// order (the first dimension must be a multiple of 8), every work-item of a work-group must reach
// each shuffle (it contains barriers), and shuffles must be called from kernel bodies, not from
// helper functions, because OpenCL C allows local variables only in kernel scope.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::vendor {

// Work-items of a work-group the scratch array holds when a kernel does not require a size.
inline constexpr std::size_t kDefaultScratchItems = 256;

// The source with the prelude in front (followed by a #line directive, so build logs keep the
// program's own line numbers) and the scratch array declared at the top of each kernel body that
// uses the shuffle. The kernels' own text is otherwise unchanged.
std::string addSubGroupEmulation(std::string_view source);

}  // namespace vorn::vendor
