#include <cstdio>

int main() {
  std::fputs("brindlex-client: the desktop shell is not built yet\n", stderr);
  return 0;
}
