// What the host's own operator new and delete (cxx_host_new.cpp) count.
#pragma once

struct HostCounts {
  long new_plain = 0, new_aligned = 0;
  long del = 0, del_sized = 0, del_aligned = 0;
};
extern HostCounts host_counts;
