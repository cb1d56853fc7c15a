#include <cstdio>

int main() {
  std::fputs("trob 0.7.1\n", stdout);
  return 0;
}
