#include <cstdio>

int main() {
  std::fputs("Korvel: the desktop shell is not built yet.\n", stderr);
  return 1;
}
