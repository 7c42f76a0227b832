// Realistic note text for benchmarks: everyday English and Italian prose with
// a Zipf-distributed vocabulary and a long tail of made-up rare words, so that
// an index over many notes holds tens of thousands of distinct terms.
#pragma once

#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace ml::bench {

// Everyday English and Italian note vocabulary (stop words included), roughly
// in order of how often such words show up; a Zipf draw over it plus a tail of
// made-up rare words gives tens of thousands of distinct terms.
inline const std::vector<std::string>& vocabulary() {
  // Built once on first call and returned by reference, so every caller shares one list; its order
  // matters, because make_note weights each word by its index.
  static const std::vector<std::string> words = {
      "the", "and", "to", "of", "a", "in", "is", "for", "that", "with", "on", "we", "it", "this",
      "il", "la", "di", "che", "e", "per", "non", "un", "una", "del", "della", "con", "più", "è",
      "be", "at", "from", "as", "but", "not", "are", "have", "will", "our", "all", "can", "my",
      "si", "lo", "le", "gli", "da", "come", "ma", "anche", "sono", "alla", "nel", "ho", "ci",
      "meeting", "project", "tomorrow", "call", "review", "notes", "list", "buy", "milk", "bread",
      "ricordare", "domani", "riunione", "progetto", "lista", "spesa", "pane", "latte", "città",
      "perché", "già", "così", "caffè", "lunedì", "martedì", "settimana", "giorno", "lavoro",
      "budget", "deadline", "draft", "email", "client", "invoice", "travel", "train", "hotel",
      "booking", "doctor", "appointment", "birthday", "gift", "ideas", "recipe", "pasta",
      "pomodoro", "basilico", "olio", "sale", "forno", "minuti", "grammi", "book", "chapter",
      "reading", "library", "password", "server", "deploy", "backup", "database", "release",
      "version", "bug", "fix", "test", "weekend", "mountain", "hiking", "lago", "spiaggia",
      "estate", "inverno", "garden", "plants", "water", "tuesday", "friday", "morning", "evening",
      "università", "esame", "studiare", "appunti", "capitolo", "teoria", "esercizi", "soluzione",
      "architecture", "performance", "benchmark", "index", "search", "tokens", "privacy",
      "encryption", "keys", "rotate", "quarterly", "report", "numbers", "forecast", "marketing",
      "fattura", "scadenza", "bolletta", "affitto", "condominio", "assicurazione", "banca",
      "telefono", "chiamare", "mamma", "papà", "bambini", "scuola", "compiti", "pediatra",
      "vacanze", "biglietti", "aereo", "valigia", "passaporto", "documenti", "ufficio", "collega",
      "presentazione", "slides", "feedback", "sprint", "roadmap", "priorities", "hiring",
      "interview", "candidate", "salary", "contract", "lawyer", "notary", "mortgage", "renovation",
      "kitchen", "bathroom", "paint", "electrician", "plumber", "quote", "estimate", "deposit",
      "gym", "running", "yoga", "swimming", "diet", "vegetables", "fruit", "cheese", "wine",
      "vino", "formaggio", "verdure", "frutta", "carne", "pesce", "risotto", "lasagne", "pizza",
      "dentista", "farmacia", "ricetta", "medico", "analisi", "sangue", "vaccino", "allergia",
      "film", "serie", "concerto", "teatro", "mostra", "museo", "libro", "romanzo", "poesia",
      "podcast", "episode", "guest", "questions", "answers", "summary", "action", "items",
      "owner", "status", "blocked", "waiting", "done", "pending", "urgent", "later", "someday",
      "Milano", "Roma", "Torino", "Napoli", "Bologna", "Firenze", "London", "Berlin", "Paris",
      "2024", "2025", "10:30", "€15", "3kg", "l'anno", "dell'ufficio", "e-mail", "follow-up",
      "to-do", "Québec", "naïve", "Anna", "Marco", "Giulia", "Luca", "Sara", "Paolo", "Chiara",
  };
  return words;
}

// Joins 2 to 4 syllables drawn from the 18 below, which allows 18^2 + 18^3 + 18^4 combinations;
// that gives the tail of distinct terms. Syllables like "lì" and "pè" take more than one byte, so
// the word's byte length varies.
inline std::string rare_word(std::mt19937_64& rng) {
  static const char* const syllables[] = {"ca", "lo", "ri", "te", "ma", "no", "si", "vel", "bor",
                                          "gia", "tra", "den", "fu", "sco", "lì", "pè", "an", "ur"};
  std::string w;
  // Since rng() % 3 is 0, 1 or 2, n is 2, 3 or 4. The engine is advanced once here and once per
  // syllable, so the same seed gives the same word.
  const size_t n = 2 + rng() % 3;
  for (size_t i = 0; i < n; ++i) w += syllables[rng() % std::size(syllables)];
  return w;
}

// About `bytes` bytes of sentences with capitals, punctuation and line breaks.
inline std::string make_note(std::mt19937_64& rng, size_t bytes) {
  const auto& words = vocabulary();
  // Computed once, on the first call, with one weight per vocabulary entry. Each weight is 1 /
  // (i+1)^0.9: index 0 gets 1, index 1 about 0.536 and index 9 about 0.126, so early words
  // dominate.
  static const std::vector<double> weights = [] {
    std::vector<double> w(vocabulary().size());
    for (size_t i = 0; i < w.size(); ++i) w[i] = 1.0 / std::pow(double(i + 1), 0.9);
    return w;
  }();
  // Built on every call from the shared weights, which it normalizes itself; only the weights are
  // cached.
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  std::string note;
  bool sentence_start = true;
  // The loop checks the size only before adding a word, so the note can pass `bytes` by one word
  // and its separator.
  while (note.size() < bytes) {
    // About 8 draws in 100 give a made-up word; the rest come from the Zipf pick.
    std::string w = rng() % 100 < 8 ? rare_word(rng) : words[pick(rng)];
    // Only a first byte from 'a' to 'z' is capitalized. Words starting with a digit, a symbol or a
    // multi-byte letter such as "è" keep their first byte. Reading w[0] is fine because no word is
    // empty.
    if (sentence_start && w[0] >= 'a' && w[0] <= 'z') w[0] = char(w[0] - 'a' + 'A');
    note += w;
    sentence_start = false;
    // Of 100 outcomes, 0–5 give ". ", 6–8 give ", ", 9 gives ".\n" and 10–99 give a space.
    const uint64_t r = rng() % 100;
    if (r < 6) {
      note += ". ";
      sentence_start = true;
    } else if (r < 9) {
      note += ", ";
    } else if (r < 10) {
      note += ".\n";
      sentence_start = true;
    } else {
      note += ' ';
    }
  }
  // Every note ends with a separator, so it has a trailing space, comma, period or line break.
  return note;
}

}  // namespace ml::bench
