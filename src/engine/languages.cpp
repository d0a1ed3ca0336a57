/*
 * Names Whisper's language codes in English, in the order of the model's language tokens, and
 * reads the user's language list from the configuration. model_languages and language_name share
 * one fixed table plus a separate Cantonese entry that only models whose names start with
 * "large-v3" report. configured_languages cleans whisper.languages into the list detection may
 * choose from, and auto_language_label turns that list into the text shown on progress lines.
 */
#include "engine/languages.h"

#include <algorithm>

#include "storage/config.h"

namespace quillora {
namespace {

// In the order of the language tokens <|en|> … <|su|> of the multilingual vocabulary.
constexpr WhisperLanguage WHISPER_LANGUAGES[] = {
    {"en", "English"},        {"zh", "Chinese"},     {"de", "German"},        {"es", "Spanish"},
    {"ru", "Russian"},        {"ko", "Korean"},      {"fr", "French"},        {"ja", "Japanese"},
    {"pt", "Portuguese"},     {"tr", "Turkish"},     {"pl", "Polish"},        {"ca", "Catalan"},
    {"nl", "Dutch"},          {"ar", "Arabic"},      {"sv", "Swedish"},       {"it", "Italian"},
    {"id", "Indonesian"},     {"hi", "Hindi"},       {"fi", "Finnish"},       {"vi", "Vietnamese"},
    {"he", "Hebrew"},         {"uk", "Ukrainian"},   {"el", "Greek"},         {"ms", "Malay"},
    {"cs", "Czech"},          {"ro", "Romanian"},    {"da", "Danish"},        {"hu", "Hungarian"},
    {"ta", "Tamil"},          {"no", "Norwegian"},   {"th", "Thai"},          {"ur", "Urdu"},
    {"hr", "Croatian"},       {"bg", "Bulgarian"},   {"lt", "Lithuanian"},    {"la", "Latin"},
    {"mi", "Maori"},          {"ml", "Malayalam"},   {"cy", "Welsh"},         {"sk", "Slovak"},
    {"te", "Telugu"},         {"fa", "Persian"},     {"lv", "Latvian"},       {"bn", "Bengali"},
    {"sr", "Serbian"},        {"az", "Azerbaijani"}, {"sl", "Slovenian"},     {"kn", "Kannada"},
    {"et", "Estonian"},       {"mk", "Macedonian"},  {"br", "Breton"},        {"eu", "Basque"},
    {"is", "Icelandic"},      {"hy", "Armenian"},    {"ne", "Nepali"},        {"mn", "Mongolian"},
    {"bs", "Bosnian"},        {"kk", "Kazakh"},      {"sq", "Albanian"},      {"sw", "Swahili"},
    {"gl", "Galician"},       {"mr", "Marathi"},     {"pa", "Punjabi"},       {"si", "Sinhala"},
    {"km", "Khmer"},          {"sn", "Shona"},       {"yo", "Yoruba"},        {"so", "Somali"},
    {"af", "Afrikaans"},      {"oc", "Occitan"},     {"ka", "Georgian"},      {"be", "Belarusian"},
    {"tg", "Tajik"},          {"sd", "Sindhi"},      {"gu", "Gujarati"},      {"am", "Amharic"},
    {"yi", "Yiddish"},        {"lo", "Lao"},         {"uz", "Uzbek"},         {"fo", "Faroese"},
    {"ht", "Haitian Creole"}, {"ps", "Pashto"},      {"tk", "Turkmen"},       {"nn", "Nynorsk"},
    {"mt", "Maltese"},        {"sa", "Sanskrit"},    {"lb", "Luxembourgish"}, {"my", "Myanmar"},
    {"bo", "Tibetan"},        {"tl", "Tagalog"},     {"mg", "Malagasy"},      {"as", "Assamese"},
    {"tt", "Tatar"},          {"haw", "Hawaiian"},   {"ln", "Lingala"},       {"ha", "Hausa"},
    {"ba", "Bashkir"},        {"jw", "Javanese"},    {"su", "Sundanese"},
};
// large-v3's vocabulary (and so large-v3-turbo's) has one more language token after those.
constexpr WhisperLanguage CANTONESE{"yue", "Cantonese"};

}  // namespace

// Copying the table as it stands keeps each entry's position equal to its token's position, so
// Cantonese must be appended after it and never inserted.
std::vector<WhisperLanguage> model_languages(const std::string& model_name) {
    std::vector<WhisperLanguage> out(std::begin(WHISPER_LANGUAGES), std::end(WHISPER_LANGUAGES));
    // A prefix test, so "large-v3" and "large-v3-turbo" both gain Cantonese while "large-v2" does
    // not.
    if (model_name.rfind("large-v3", 0) == 0) out.push_back(CANTONESE);
    return out;
}

// Searches the table first, then Cantonese whatever the model, so "yue" is named even where the
// model lacks it.
std::string language_name(const std::string& code) {
    for (const WhisperLanguage& l : WHISPER_LANGUAGES)
        if (l.code == code) return std::string(l.name);
    if (CANTONESE.code == code) return std::string(CANTONESE.name);
    // An unknown code, such as "xx", comes back unchanged.
    return code;
}

std::vector<std::string> configured_languages(const Config& config) {
    std::vector<std::string> out;
    const Json list = config.get({"whisper", "languages"});
    if (!list.is_array()) return out;
    // Keeps non-empty strings in order of first appearance and drops the rest: ["de", 3, "", "de",
    // "fr"] yields ["de", "fr"].
    for (const Json& item : list)
        if (item.is_string() && !item.get<std::string>().empty() &&
            std::find(out.begin(), out.end(), item.get<std::string>()) == out.end())
            out.push_back(item.get<std::string>());
    return out;
}

std::string auto_language_label(const std::vector<std::string>& languages) {
    std::string out = "auto";
    // The first item follows " among " and later ones follow ", ": {"en"} gives "auto among en",
    // and an empty list leaves plain "auto".
    for (size_t i = 0; i < languages.size(); ++i) out += (i ? ", " : " among ") + languages[i];
    return out;
}

}  // namespace quillora
