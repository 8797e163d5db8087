// The stations file as found on disk, fed arbitrary bytes: loading never
// fails; a file that is no stations document is kept aside and the kitchen
// has no stations; a document that loads saves and loads back the same, and
// routes every line of an order to at least one of its stations.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "json/document.h"
#include "kds/stations.h"

namespace {

namespace fs = std::filesystem;

const mirevo::TicketFacts& some_ticket() {
  static const mirevo::TicketFacts ticket{
      "TO GO", "Kiosk",
      {{"l1", "Cheeseburger", {"Side Salad"}, "V1"}, {"l2", "Cola", {}, ""}, {"l3", "Item", {}, "V2"}}};
  return ticket;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path folder = mirevo::fuzz::scratch().path();
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
  const fs::path file = folder / "kds_stations.json";
  {
    std::ofstream out{file, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }
  mirevo::KitchenStations stations{file, nullptr};
  const auto router = stations.router();
  const mirevo::StationsDocument& document = router->document();
  FUZZ_CHECK(document.stations.size() <= mirevo::MAX_STATIONS);
  // Kept as it was, or kept aside: never lost.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++files;
  FUZZ_CHECK(files == 1);
  if (!fs::exists(file)) FUZZ_CHECK(document.stations.empty());
  mirevo::fuzz::check_dumps_as_json(mirevo::stations_reply_json(document, nullptr));

  for (const mirevo::LineRoute& route : router->route(some_ticket(), nullptr)) {
    FUZZ_CHECK(router->has_stations() == (route.stations != 0));
  }
  if (!fs::exists(file)) return 0;
  stations.save(document);
  mirevo::KitchenStations reloaded{file, nullptr};
  FUZZ_CHECK(mirevo::stations_document_json(reloaded.router()->document()) ==
             mirevo::stations_document_json(document));
  return 0;
}
