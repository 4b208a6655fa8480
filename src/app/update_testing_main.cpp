// The program as the self-updater's tests run it: the same start-up, but the update key and the
// certificate authority come from MVK_TEST_UPDATE_PUBLIC_KEY and MVK_TEST_UPDATE_CA_FILE, so a
// test can make both when it runs. The program users get (main.cpp) reads neither.
#include <cstdlib>

#include "app/startup.hpp"

int main(int argc, char** argv) {
  mvk::app::UpdateTrust trust;
  if (const char* key = std::getenv("MVK_TEST_UPDATE_PUBLIC_KEY")) trust.public_key = key;
  if (const char* ca = std::getenv("MVK_TEST_UPDATE_CA_FILE")) trust.ca_file = ca;
  return mvk::app::run(argc, argv, trust);
}
