// backup-bench encrypt <plain> <encrypted>   key and IV from the environment
// backup-bench decrypt <encrypted>            writes the path without ".encrypted"
// backup-bench compress <run dir> <output dir>
// backup-bench copy <source> <target>
#include <cstdio>
#include <exception>
#include <string>

#include "backup/file_crypto.hpp"
#include "utils/sparse_copy.hpp"
#include "backup/tar_gz.hpp"

int main(int argc, char** argv) {
  using namespace zandrel;
  if (argc < 3) {
    std::fprintf(stderr, "usage: backup-bench encrypt|decrypt|compress|copy <source> [<target>]\n");
    return 2;
  }
  try {
    std::string mode = argv[1];
    if (mode == "encrypt" || mode == "decrypt") {
      EncryptionCreds::validate_env();
      auto creds = EncryptionCreds::from_env();
      if (mode == "encrypt" && argc == 4) encrypt_file_to(argv[2], argv[3], creds.key(), creds.iv());
      else if (mode == "decrypt") decrypt_file(argv[2], creds.key(), creds.iv());
      else return 2;
    } else if (mode == "compress" && argc == 4) {
      compress_dir(argv[2], argv[3]);
    } else if (mode == "copy" && argc == 4) {
      copy_file_sparse(argv[2], argv[3]);
    } else {
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "backup-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
