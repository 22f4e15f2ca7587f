// The public header's table of error texts against the texts the library can
// give, as src/error_texts.h names them: the same set both ways, each named
// text used by the code, and none written out anywhere else in src/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::filesystem::path SOURCE_DIR = HUSHREEL_TEST_SOURCE_DIR;

std::string read_text(const std::filesystem::path &file) {
    std::ifstream in(file);
    EXPECT_TRUE(in.good()) << file;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// C++ source without its comments, string and character literals kept.
std::string without_comments(const std::string &code) {
    std::string kept;
    for (size_t i = 0; i < code.size(); ++i) {
        if (code.compare(i, 2, "//") == 0) {
            i = code.find('\n', i);
            if (i == std::string::npos) break;
        } else if (code.compare(i, 2, "/*") == 0) {
            i = code.find("*/", i);
            if (i == std::string::npos) break;
            ++i;
            continue;
        } else if (code[i] == '"' || code[i] == '\'') {
            const size_t start = i;
            for (++i; i < code.size() && code[i] != code[start]; ++i)
                if (code[i] == '\\') ++i;
            kept += code.substr(start, i - start);
        }
        kept += code[i];
    }
    return kept;
}

// The texts that src/error_texts.h names, by name: each the whole of its
// literals, which hold no escapes.
std::map<std::string, std::string> named_texts() {
    const std::string code = without_comments(read_text(SOURCE_DIR / "src/error_texts.h"));
    const std::regex declaration(R"re(constexpr char (\w+)\[\] =\s*((?:"[^"\\]*"\s*)+);)re");
    const std::regex literal(R"re("([^"\\]*)")re");
    std::map<std::string, std::string> texts;
    for (std::sregex_iterator it(code.begin(), code.end(), declaration), end; it != end; ++it) {
        const std::string literals = (*it)[2];
        std::string text;
        for (std::sregex_iterator part(literals.begin(), literals.end(), literal); part != end; ++part)
            text += (*part)[1];
        texts[(*it)[1]] = text;
    }
    // Every declaration was read: one per "constexpr" in the file.
    size_t declarations = 0;
    for (size_t at = code.find("constexpr"); at != std::string::npos; at = code.find("constexpr", at + 1))
        ++declarations;
    EXPECT_EQ(texts.size(), declarations) << "a declaration of src/error_texts.h that this test does not read";
    return texts;
}

// The quoted texts of the header's "Error texts" block, a text wrapped over
// comment lines joined with one space.
std::set<std::string> table_texts() {
    const std::string header = read_text(SOURCE_DIR / "include/hushreel.h");
    const size_t start = header.find("/* Error texts\n");
    EXPECT_NE(start, std::string::npos) << "no table of error texts in include/hushreel.h";
    if (start == std::string::npos) return {};
    std::istringstream block(header.substr(start, header.find("*/", start) - start));
    std::string joined;
    for (std::string line; std::getline(block, line);) {
        const size_t text = line.find_first_not_of(" */");
        if (text != std::string::npos) joined += " " + line.substr(text);
    }
    const std::regex quoted(R"re("([^"]*)")re");
    std::set<std::string> texts;
    for (std::sregex_iterator it(joined.begin(), joined.end(), quoted), end; it != end; ++it)
        texts.insert((*it)[1]);
    return texts;
}

TEST(ErrorTexts, TheHeaderTableListsExactlyTheLibrarysTexts) {
    const std::map<std::string, std::string> named = named_texts();
    ASSERT_FALSE(named.empty());
    const std::set<std::string> table = table_texts();
    std::set<std::string> code;
    for (const auto &[name, text] : named)
        code.insert(text);
    for (const std::string &text : code)
        EXPECT_TRUE(table.count(text)) << "not in the header's table: \"" << text << "\"";
    for (const std::string &text : table)
        EXPECT_TRUE(code.count(text)) << "in the header's table, but no text of the library: \"" << text << "\"";
}

TEST(ErrorTexts, AreNamedOnceAndUsed) {
    const std::map<std::string, std::string> named = named_texts();
    std::set<std::string> texts;
    for (const auto &[name, text] : named)
        EXPECT_TRUE(texts.insert(text).second) << "named twice: \"" << text << "\"";
    const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
    std::set<std::string> used;
    for (const auto &entry : std::filesystem::directory_iterator(SOURCE_DIR / "src")) {
        const std::string file = entry.path().filename();
        if (file == "error_texts.h") continue;
        const std::string code = without_comments(read_text(entry.path()));
        for (std::sregex_iterator it(code.begin(), code.end(), literal), end; it != end; ++it)
            EXPECT_FALSE(texts.count((*it)[1])) << file << " writes out \"" << (*it)[1] << "\"; use its name";
        for (const auto &[name, text] : named)
            if (std::regex_search(code, std::regex("\\b" + name + "\\b"))) used.insert(name);
    }
    for (const auto &[name, text] : named)
        EXPECT_TRUE(used.count(name)) << name << " (\"" << text << "\") is used by no file of src/";
}

} // namespace
