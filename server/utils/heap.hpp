#pragma once
// What the allocator keeps of memory the service has freed: request bodies
// and upload buffers that stalled clients filled would otherwise stay with
// the process long after those clients have gone.
namespace fontdock::utils {

// Once calls have stopped for a second (ten seconds on at the latest), the
// free memory that freed buffers left with the allocator goes back to the
// system. Trimmed now and then rather than given back as each buffer goes (a
// fixed mmap threshold), which costs uploads some 6 % of their speed.
void trim_heap_soon();

}  // namespace fontdock::utils
