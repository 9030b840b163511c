#pragma once
// The surnames, first names and cities the import benches make their people
// of: person i takes kSurnames[i % 21] and so on, the same in every bench.

namespace bench {

inline const char* const kSurnames[] = {"Rossi", "Russo",  "Ferrari", "Esposito", "Bianchi", "Romano", "Colombo",
                                        "Ricci", "Marino", "Greco",   "Bruno",    "Gallo",   "Conti",  "De Luca",
                                        "Costa", "Rizzo",  "Moretti", "Fontana",  "Caruso",  "Leone",  "Serra"};
inline const char* const kNames[] = {"Mario", "Luca", "Giuseppe", "Anna",   "Giulia", "Francesca", "Marco",
                                     "Paolo", "Sara", "Chiara",   "Andrea", "Elena",  "Roberto",   "Laura"};
inline const char* const kCities[] = {"Milano", "Roma", "Torino", "Napoli", "Bologna", "Firenze", "Bari", "Genova"};

}  // namespace bench
