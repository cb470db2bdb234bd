#pragma once
// What the allocator keeps of memory the service has freed: request bodies
// and upload buffers that stalled clients filled would otherwise stay with
// the process long after those clients have gone.
namespace fontdock::utils {

// At start: buffers of 128 KiB and more go back to the system when freed.
void return_large_buffers();

// A second from now, the free memory that smaller buffers left with the
// allocator goes back to the system; calls meanwhile make no more of it.
void trim_heap_soon();

}  // namespace fontdock::utils
