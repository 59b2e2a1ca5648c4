// Prints the number of open file descriptors (entries of /proc/self/fd, less the one used to list it).
#include <dirent.h>

#include <cstdio>

int main() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  std::printf("%d\n", count - 3);  // ".", ".." and the directory's own descriptor
  return 0;
}
