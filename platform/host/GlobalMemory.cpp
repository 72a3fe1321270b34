#include "platform/host/GlobalMemory.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace vork3 {

// Header in front of the data. The marker lets a handle that does not name a block be
// refused (a best effort: reading a freed block's marker is not defined behaviour).
struct alignas(std::max_align_t) TGlobalBlock {
  static constexpr std::uint32_t cLiveMarker = 0x6C426C47;
  std::uint32_t Marker;
  int Locks;
  std::size_t Bytes;
  unsigned char* Data() { return reinterpret_cast<unsigned char*>(this + 1); }
};

namespace {

constexpr UINT cKnownFlags = GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE;

bool IsLive(const TGlobalBlock* block) {
  return block != nullptr && block->Marker == TGlobalBlock::cLiveMarker;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes) {
  if ((flags & ~cKnownFlags) != 0) return nullptr;
  void* raw = ::operator new(sizeof(TGlobalBlock) + bytes, std::nothrow);
  if (raw == nullptr) return nullptr;
  auto* block = new (raw) TGlobalBlock{TGlobalBlock::cLiveMarker, 0, bytes};
  if ((flags & GMEM_ZEROINIT) != 0) std::memset(block->Data(), 0, bytes);
  return block;
}

void* GlobalLock(HGLOBAL memory) {
  if (!IsLive(memory)) return nullptr;
  ++memory->Locks;
  return memory->Data();
}

bool GlobalUnlock(HGLOBAL memory) {
  if (!IsLive(memory) || memory->Locks == 0) return false;
  --memory->Locks;
  return memory->Locks > 0;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  if (memory == nullptr) return nullptr;
  if (!IsLive(memory)) return memory;
  memory->Marker = 0;
  memory->~TGlobalBlock();
  ::operator delete(static_cast<void*>(memory));
  return nullptr;
}

int GlobalLockCount(HGLOBAL memory) {
  return IsLive(memory) ? memory->Locks : 0;
}

}  // namespace vork3
