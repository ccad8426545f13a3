// Writes the interface's settings module from the settings table: gen_settings_ts <path of settings.ts>.
#include <cstdio>

#include "base/files.h"
#include "store/settings_schema.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen_settings_ts ui/src/generated/settings.ts\n");
    return 2;
  }
  zf::files::atomic_write(argv[1], zf::settings::typescript_module());
  return 0;
}
