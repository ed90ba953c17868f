// The allocator set up for a process that runs for months. Its own executable: the settings
// are process-wide and must be made before the threads of the cases start.
#include <gtest/gtest.h>

#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"

namespace {

// The arenas the allocator has made so far (they are never freed).
int Arenas() {
  char* xml = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&xml, &len);
  if (!f) return -1;
  malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (const char* p = xml; (p = std::strstr(p, "<heap nr=")); p++) n++;
  std::free(xml);
  return n;
}

// glibc by default raises its mmap threshold to the size of each mapped block freed; blocks
// below that then come from the arenas and their memory stays there when freed. Tuned, a
// large block is mapped on its own whatever was freed before it.
TEST(Memory, LargeBlocksStayMappedAfterALargerOneWasFreed) {
  base::TuneAllocatorForLongRun();
  struct Case {
    size_t freed, then;
  };
  for (const auto& c : std::vector<Case>{{8 << 20, 2 << 20},   // a 1080p frame after a bigger one
                                         {16 << 20, 1382400},  // a 720p I420 frame
                                         {4 << 20, 256 << 10}}) {  // an encoder's row buffers
    SCOPED_TRACE(std::to_string(c.freed) + " then " + std::to_string(c.then));
    void* big = std::malloc(c.freed);
    ASSERT_NE(big, nullptr);
    std::memset(big, 1, c.freed);
    std::free(big);
    const size_t mapped = mallinfo2().hblks;
    void* p = std::malloc(c.then);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, c.then);
    EXPECT_EQ(mallinfo2().hblks, mapped + 1);
    std::free(p);
    EXPECT_EQ(mallinfo2().hblks, mapped);
  }
}

// Every thread that allocates would get an arena of its own (up to 8 per core), each keeping
// what its threads freed. Many threads at once share a few.
TEST(Memory, ManyThreadsShareAFewArenas) {
  base::TuneAllocatorForLongRun();
  constexpr int kThreads = 24;
  std::barrier sync(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++) {
    ts.emplace_back([&sync] {
      std::vector<void*> held;
      for (int k = 0; k < 64; k++) held.push_back(std::malloc(1024));
      sync.arrive_and_wait();  // all alive and allocating at once
      for (void* p : held) std::free(p);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(Arenas(), 4);
  base::ReleaseFreeMemory();
}

}  // namespace
