#pragma once

#include <cstddef>

#include "platform/host/HostTypes.h"

// Global memory in the shape the capture code expects: handles to blocks that are locked to
// obtain their address. Blocks live on the C++ heap; a block never moves, so locking only
// counts.
namespace vork3 {

using HGLOBAL = struct TGlobalBlock*;

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GMEM_DDESHARE = 0x2000;

// A new block of `bytes` bytes, zero-filled with GMEM_ZEROINIT and left as the heap gives it
// otherwise; nullptr for unknown flags or when the heap is exhausted.
HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes);
// The block's address (nullptr for a null or freed handle); counts one lock.
void* GlobalLock(HGLOBAL memory);
// Releases one lock; returns whether the block is still locked.
bool GlobalUnlock(HGLOBAL memory);
// Frees the block; returns nullptr on success and the handle when it is not a live block.
HGLOBAL GlobalFree(HGLOBAL memory);
// Number of locks held on a live block, for tests.
int GlobalLockCount(HGLOBAL memory);

}  // namespace vork3
