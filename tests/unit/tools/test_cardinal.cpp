// Import from FunPay Cardinal: folders and backup archives made here from small files, what the preview finds, what
// the import writes (and skips the second time), archives that try to write outside their folder or inflate without
// end, and real users' configuration files when they are at hand.
#include <zip.h>

#include <set>

#include "base/files.h"
#include "tests/unit/tools/tools_fixture.h"
#include "tools/cardinal_import.h"
#include "tools/ini.h"

namespace zf::testing {
namespace {

namespace fs = std::filesystem;
using tools::cardinal_apply;
using tools::cardinal_read;
using tools::CardinalError;
using tools::CardinalSource;

using Files = std::vector<std::pair<std::string, std::string>>;  // relative path → content

// The tabs before "Чем помочь?" and "$order_title" make those lines continue the value above them;
// without the indent they would be lines without a colon and the whole file would not read.
// star1Reply is 0 although its text is filled in, so that text must not come through. The blanks
// before "Спасибо за заказ" must be trimmed away.
const char* MAIN = R"([FunPay]
golden_key : abcdefghijklmnopqrstuvwxyz012345
autoRaise : 1
autoResponse : 0

[Greetings]
sendGreetings : 1
greetingsText : Привет, $username!
	Чем помочь?
greetingsCooldown : 2.5
onlyNewChats : 1

[OrderConfirm]
sendReply : 1
replyText :   Спасибо за заказ $order_id!

[ReviewReply]
star1Reply : 0
star1ReplyText : плохо
star4Reply : 1
star4ReplyText : Спасибо за четыре!
star5Reply : 1
star5ReplyText : Спасибо за пять!
	$order_title

[Other]
watermark : 𝑪𝒂𝒓𝒅𝒊𝒏𝒂𝒍 🐦
)";

// Four sections, of which two become rules. The second has commands but an empty response, and the
// last has a response but only blanks around its pipe, so no commands. The third is switched off,
// which still makes a rule, only a disabled one.
const char* RULES = R"([привет|здравствуйте | hi]
response : Здравствуйте!
enabled : 1

[!чат|!позвать]
response :

[цена]
response : Цена в лоте
enabled : 0

[ | ]
response : никому
)";

// One section per outcome: a stock file that exists, a plain text with no stock file, a stock file
// that is not in the tree, and a name that climbs out. The last one resolves from storage/products
// to configs/_main.cfg, which does exist in the tree, so only a path check can keep its lines out
// of the stock.
const char* DELIVERY = R"([Ключ Hades II, Steam]
response : Ваш ключ: $product
productsFileName : hades.txt

[Аккаунт без склада]
response : Данные придут в чат
disable : 1

[Пропавший склад]
response : x
productsFileName : nothing.txt

[Побег из папки]
response : x
productsFileName : ../../configs/_main.cfg
)";

// hades.txt mixes CRLF and LF, has an empty line and a line of blanks, and ends without a line
// break; three keys must remain. The blacklist holds a blank name and a number: the blank is
// dropped and 5 becomes the text "5", which leaves three names.
Files cardinal_files() {
  return {{"configs/_main.cfg", MAIN},
          {"configs/auto_response.cfg", RULES},
          {"configs/auto_delivery.cfg", DELIVERY},
          {"storage/products/hades.txt", "KEY-1\r\n\r\n  \nKEY-2\nKEY-3"},
          {"storage/cache/blacklist.json", R"(["Вредный", "  ", "Вредный2", 5])"}};
}

// Makes the parent folders of each file first, so a list may name nested paths in any order.
void write_tree(const fs::path& root, const Files& files) {
  for (auto& [rel, content] : files) {
    fs::create_directories((root / rel).parent_path());
    files::atomic_write(root / rel, content);
  }
}

// A zip of the files under prefix; compressed with deflate.
void write_zip(const fs::path& archive, const Files& files, const std::string& prefix = "") {
  // zip_source_buffer with a last argument of 0 keeps a pointer to the content and does not free
  // it. libzip reads the data only in zip_close, so the files must stay alive and unchanged until
  // then. ZIP_TRUNCATE lets a test write the same archive path again without keeping old members.
  // The prefix is joined as it stands and must bring its own separator.
  int err = 0;
  zip_t* z = zip_open(archive.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  for (auto& [rel, content] : files) {
    zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(z, (prefix + rel).c_str(), s, ZIP_FL_ENC_UTF_8), 0) << rel;
  }
  ASSERT_EQ(zip_close(z), 0);
}

// A snapshot to compare before and after a reading: two equal sets mean that no folder with this
// name prefix was added or left behind in between. Folders that were there earlier are in both
// sets and do not disturb the result.
std::set<fs::path> temp_folders() {
  std::set<fs::path> out;
  for (auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().starts_with("zf-fpc-")) out.insert(e.path());
  return out;
}

struct Cardinal : ToolsFixture {
  // Writes the sample tree anew on each call, under the test's own directory, and returns the root
  // to hand to the importer.
  fs::path folder() {
    fs::path root = dir / "FunPayCardinal";
    write_tree(root, cardinal_files());
    return root;
  }
};

TEST_F(Cardinal, PreviewFindsWhatTheFolderHolds) {
  Json p = cardinal_read(folder().string());
  EXPECT_EQ(p["golden_key"], "abcdefghijklmnopqrstuvwxyz012345");
  // The [FunPay] section of the sample sets only autoRaise and autoResponse, so the expected
  // delivery and multi values do not come from a line there.
  EXPECT_EQ(p["flags"], Json({{"raise", true}, {"reply", false}, {"delivery", true}, {"multi", false}}));
  Json s = p["settings"];
  EXPECT_EQ(s["greeting_on"], true);
  EXPECT_EQ(s["greeting_text"], "Привет, $username!\nЧем помочь?");
  // 2.5 goes to 2, not 3: halves are rounded to the even neighbour.
  EXPECT_EQ(s["greeting_cooldown_days"], 2);
  EXPECT_EQ(s["greeting_only_new"], true);
  EXPECT_EQ(s["confirm_reply_on"], true);
  EXPECT_EQ(s["confirm_reply_text"], "Спасибо за заказ $order_id!");
  EXPECT_EQ(s["review_reply_on"], true);
  // The stars are string keys of an object. Star 1 is left out because its switch is 0, and stars
  // 2 and 3 have no lines in the file.
  EXPECT_EQ(s["review_reply_texts"], Json({{"4", "Спасибо за четыре!"}, {"5", "Спасибо за пять!\n$order_title"}}));
  EXPECT_FALSE(s.contains("signature"));  // the other program's watermark
  EXPECT_EQ(p["notes"], Json::array({"водяной знак другой программы не переносим — подпись задайте свою"}));

  ASSERT_EQ(p["autoreplies"].size(), 2u);  // the blank reply and the section without commands are skipped
  // The section name is split at the pipes and each part is trimmed: "привет|здравствуйте | hi"
  // gives three keywords.
  EXPECT_EQ(p["autoreplies"][0],
            Json({{"keywords", {"привет", "здравствуйте", "hi"}}, {"reply", "Здравствуйте!"}, {"enabled", true}}));
  EXPECT_EQ(p["autoreplies"][1]["enabled"], false);

  // Products follow the order of the sections, which the indexes below rely on. Sections whose
  // stock file cannot be used stay in the list and are marked as missing.
  ASSERT_EQ(p["products"].size(), 4u);
  // The comma belongs to the title and does not split it. productsFileName makes the kind "stock",
  // and without a disable line the delivery is automatic.
  Json hades = p["products"][0];
  EXPECT_EQ(hades["title"], "Ключ Hades II, Steam");
  EXPECT_EQ(hades["kind"], "stock");
  EXPECT_EQ(hades["stock"], Json({"KEY-1", "KEY-2", "KEY-3"}));
  EXPECT_EQ(hades["missing"], false);
  EXPECT_EQ(hades["auto"], true);
  EXPECT_EQ(p["products"][1]["kind"], "text");
  EXPECT_EQ(p["products"][1]["auto"], false);
  EXPECT_EQ(p["products"][2]["missing"], true);
  EXPECT_EQ(p["products"][3]["missing"], true);  // a name that leads out of storage/products
  // The file this name leads to exists and has many lines, so an empty stock shows that it was not
  // read.
  EXPECT_EQ(p["products"][3]["stock"], Json::array());
  EXPECT_EQ(p["blacklist"], Json({"Вредный", "Вредный2", "5"}));

  // The public form puts true in place of the key, so the preview can tell that a key was found
  // without carrying it.
  EXPECT_EQ(tools::cardinal_public(p)["golden_key"], true);
}

TEST_F(Cardinal, GreetingPauseAndOtherMainValues) {
  // The pause is read as a decimal number, rounded with halves to even and kept within 0 to 3650:
  // 2.5 gives 2, 3.5 gives 4, -1 gives 0, 99999 gives 3650. An empty value gives 2. Text that is
  // no number, and nan, leave the setting out altogether.
  struct Case {
    std::string cooldown;
    Json days;  // null: not set
  } cases[] = {{"2.5", 2},  {"3.5", 4},       {"-1", 0},        {"", 2},        {"7", 7},
               {"1e1", 10}, {"abc", nullptr}, {"nan", nullptr}, {"99999", 3650}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.cooldown);
    // The distance from the start of the array is the index of the case, which gives every case a
    // folder of its own. This works only because c is a reference into the array and not a copy.
    fs::path root = dir / ("c" + std::to_string(&c - cases));
    write_tree(root, {{"configs/_main.cfg",
                       "[Greetings]\ngreetingsCooldown : " + c.cooldown + "\n[Other]\nwatermark: Мой магазин\n"}});
    Json s = cardinal_read(root.string())["settings"];
    EXPECT_EQ(s.contains("greeting_cooldown_days") ? s["greeting_cooldown_days"] : Json(nullptr), c.days);
    // A watermark the user wrote becomes the signature, unlike the one in MAIN, which is dropped
    // with a note.
    EXPECT_EQ(s["signature"], "Мой магазин");
    // The section has no sendGreetings line, and the switch is then reported as off, not left out.
    EXPECT_EQ(s["greeting_on"], false);
  }
  // A main file that does not read (a key twice) is absent: nothing from it, no flags.
  fs::path bad = dir / "bad";
  write_tree(bad, {{"configs/_main.cfg", "[FunPay]\ngolden_key: a\ngolden_key: b\n"}});
  // The folder still counts as a source although its only file cannot be parsed, so the call
  // returns an empty result and does not throw.
  Json p = cardinal_read(bad.string());
  EXPECT_EQ(p["golden_key"], "");
  EXPECT_FALSE(p.contains("flags"));
  EXPECT_EQ(p["settings"], Json::object());
}

TEST_F(Cardinal, SourcesThatAreNotRecognised) {
  // A configs folder with nothing in it is not enough to be recognised.
  fs::path empty = dir / "empty";
  fs::create_directories(empty / "configs");
  // The content starts with the signature of a zip member and the name ends in upper case, so it
  // goes the way of an archive and has to fail there.
  fs::path garbage = dir / "broken.ZIP";
  files::atomic_write(garbage, "PK\x03\x04 this is no archive");
  for (fs::path p : {empty, dir / "nothing-here", dir.path})
    EXPECT_THROW(
        {
          try {
            // The inner catch checks the message and throws again, because EXPECT_THROW sees only
            // the type and needs the exception to reach it.
            cardinal_read(p.string());
          } catch (const CardinalError& e) {
            EXPECT_STREQ(e.what(), CardinalSource::NOT_FOUND);
            throw;
          }
        },
        CardinalError)
        << p;
  // Taken before the broken archive is opened: a failed reading must not leave a temporary folder
  // behind either.
  auto before = temp_folders();
  EXPECT_THROW(cardinal_read(garbage.string()), CardinalError);
  EXPECT_EQ(temp_folders(), before);
  // A path pasted from the file manager, in quotes and with blanks.
  EXPECT_EQ(cardinal_read("  \"" + folder().string() + "\" ")["autoreplies"].size(), 2u);
}

TEST_F(Cardinal, ArchivesAtTheTopOrOneFolderDownAreUnpackedAndRemoved) {
  auto before = temp_folders();
  // The last prefix uses a backslash, so its members are named like backup\configs/_main.cfg; the
  // reader has to take the backslash as a separator to find the folder.
  for (std::string prefix : {"", "FunPayCardinal/", "backup\\"}) {
    SCOPED_TRACE(prefix);
    fs::path zip = dir / "backup.zip";
    Files files = cardinal_files();
    files.push_back({"logs/log.log", std::string(1000, 'x')});  // not needed: never unpacked
    write_zip(zip, files, prefix);
    Json p = cardinal_read(zip.string());
    EXPECT_EQ(p["products"][0]["stock"].size(), 3u);
    EXPECT_EQ(p["blacklist"].size(), 3u);
  }
  // One comparison after the loop covers the three readings: each had to remove its folder by the
  // time it returned.
  EXPECT_EQ(temp_folders(), before);
}

TEST_F(Cardinal, ArchiveMembersNeverLandOutsideTheirFolder) {
  // The process id and the name of the test directory make the file names unique, so a file left
  // by another run cannot fail the checks below.
  std::string tag = std::to_string(::getpid()) + "-" + dir.path.filename().string();
  fs::path outside_abs = fs::temp_directory_path() / ("zf-evil-abs-" + tag);
  Files files = cardinal_files();
  files.push_back({"../../zf-evil-up-" + tag, "x"});
  files.push_back({"configs/../../zf-evil-mid-" + tag, "x"});
  files.push_back({"..\\..\\zf-evil-back-" + tag, "x"});
  files.push_back({outside_abs.string(), "x"});
  // This one ends in the path of a wanted file. If the ".." parts were merely stripped, EVIL would
  // replace the real stock, which the content check below would show.
  files.push_back({"configs/../../../storage/products/hades.txt", "EVIL"});
  fs::path zip = dir / "evil.zip";
  write_zip(zip, files);

  // Watch the unpacked folder while it exists: the source stays open until it goes out of scope.
  CardinalSource src(zip.string());
  ASSERT_TRUE(src.ok());
  fs::path temp = src.unpacked();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(files::read(src.file({"storage", "products", "hades.txt"})), "KEY-1\r\n\r\n  \nKEY-2\nKEY-3");
  std::vector<fs::path> landed;
  for (auto& e : fs::recursive_directory_iterator(temp))
    if (e.is_regular_file()) landed.push_back(fs::relative(e.path(), temp));
  // Directory iteration has no fixed order, so the paths are sorted before they are compared with
  // the full list. An exact list also catches a bad member that landed inside the folder under a
  // cleaned-up name.
  std::sort(landed.begin(), landed.end());
  EXPECT_EQ(landed,
            (std::vector<fs::path>{"configs/_main.cfg", "configs/auto_delivery.cfg", "configs/auto_response.cfg",
                                   "storage/cache/blacklist.json", "storage/products/hades.txt"}));
  // Places where the relative names would end up: from the unpacked folder, "configs/../../" leads
  // to its parent and "../../" to the parent of that. The root and the current directory are
  // looked at as well.
  for (fs::path base : {temp.parent_path(), temp.parent_path().parent_path(), fs::path("/"), fs::current_path()})
    for (auto* kind : {"up", "mid", "back"})
      EXPECT_FALSE(fs::exists(base / ("zf-evil-" + std::string(kind) + "-" + tag))) << base;
  EXPECT_FALSE(fs::exists(outside_abs));
  // Closed by hand while src is still in scope, so that the removal of the folder can be checked.
  src.close();
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(Cardinal, AnArchiveThatInflatesPastTheCapIsRefused) {
  Files files = cardinal_files();
  files.push_back({"storage/products/bomb.txt", std::string(3 << 20, '0')});  // a few KB packed
  fs::path zip = dir / "bomb.zip";
  write_zip(zip, files);
  // Checks the premise: the packed file is small, so the refusals below come from the unpacked
  // size.
  ASSERT_LT(fs::file_size(zip), 100000u);
  auto before = temp_folders();
  // The 3 MiB member breaks only the 1 MiB member cap here, while the total stays below 8 MiB. The
  // second set of limits turns this round: the member fits in 8 MiB and the 2 MiB total is
  // exceeded.
  tools::UnzipLimits small{.member_max = 1 << 20, .total_max = 8 << 20};
  EXPECT_THROW(cardinal_read(zip.string(), small), CardinalError);
  tools::UnzipLimits tight_total{.member_max = 8 << 20, .total_max = 2 << 20};
  EXPECT_THROW(cardinal_read(zip.string(), tight_total), CardinalError);
  EXPECT_EQ(temp_folders(), before);
  // The same archive reads with the default limits, so the caps caused the refusals and not a
  // fault in the archive. No section names bomb.txt, and it counted towards them all the same.
  EXPECT_EQ(cardinal_read(zip.string())["products"].size(), 4u);  // within the default caps
}

TEST_F(Cardinal, AStockFileNamedByManySectionsIsBoundedInLinesBytesAndPreview) {
  std::string many, sections;
  // 6000 lines are more than one product keeps, so each of the 40 sections that name this file
  // must stop at STOCK_MAX.
  for (int i = 0; i < 6000; ++i) many += "KEY-" + std::to_string(i) + "\n";
  for (int i = 0; i < 40; ++i)
    sections += "[Лот " + std::to_string(i) + "]\nresponse : $product\nproductsFileName : many.txt\n\n";
  fs::path root = dir / "Many";
  write_tree(root, {{"configs/auto_delivery.cfg", sections}, {"storage/products/many.txt", many}});

  Json found = cardinal_read(root.string());
  ASSERT_EQ(found["products"].size(), 40u);
  for (auto& p : found["products"]) ASSERT_EQ(p["stock"].size(), Store::STOCK_MAX);
  EXPECT_EQ(found["products"][39]["stock"][0], "KEY-0");

  // The preview gives the full number in stock_count but only the first PREVIEW_STOCK_LINES lines,
  // which keeps the dump of 40 products small.
  Json shown = tools::cardinal_public(found);
  EXPECT_EQ(shown["products"][0]["stock_count"], Store::STOCK_MAX);
  EXPECT_EQ(shown["products"][0]["stock"].size(), tools::PREVIEW_STOCK_LINES);
  EXPECT_LT(json::dump(shown).size(), 100000u);

  // The lines one reading keeps share one budget: the sections past it get what is left and a note.
  tools::UnzipLimits tight{.total_max = 200000};
  Json cut = cardinal_read(root.string(), tight);
  // Without the shared budget the sum would be 40 times STOCK_MAX. Sections are served in file
  // order, so the first still gets its full share and the last gets nothing.
  size_t kept = 0;
  for (auto& p : cut["products"]) kept += p["stock"].size();
  EXPECT_LT(kept, 10000u);
  EXPECT_EQ(cut["products"][0]["stock"].size(), Store::STOCK_MAX);
  EXPECT_EQ(cut["products"][39]["stock"].size(), 0u);
  EXPECT_FALSE(cut["notes"].empty());

  // The import reads the source itself and stores the full stock, not the shortened list of the
  // preview.
  Json report = cardinal_apply(*combine, root.string(), {{"settings", false}});
  EXPECT_EQ(report["products"], 40);
  EXPECT_EQ(store->local_products()[0]["stock"].size(), Store::STOCK_MAX);
}

TEST_F(Cardinal, ImportAddsOnceAndSkipsWhatExists) {
  fs::path root = folder();
  // The stored rule has the same three keywords in another order and case, which must count as the
  // same rule. The blacklist entry below differs from "Вредный" only in case, so two of the three
  // names are new.
  store->set("autoreplies",
             Json::array({{{"keywords", {"HI", "Здравствуйте", "привет"}}, {"reply", "old"}, {"enabled", true}}}));
  store->set("blacklist", Json::array({{{"name", "вредный"}, {"reason", ""}, {"at", 1}}}));
  Json r = cardinal_apply(*combine, root.string(), Json::object());
  // The eight are four greeting values, two for the order confirmation and two for the review
  // replies.
  EXPECT_EQ(r["settings"], 8);
  EXPECT_EQ(r["autoreplies"], 1);
  EXPECT_EQ(r["products"], 4);
  EXPECT_EQ(r["mappings"], 4);
  EXPECT_EQ(r["blacklist"], 2);
  EXPECT_TRUE(r["account"].is_null());  // the key only when asked for
  EXPECT_EQ(r["skipped"], Json::array({"правило «привет | здравствуйте | hi» уже есть"}));
  Json notes = r["notes"];
  // The dropped watermark gives the first note, and the two sections with an unusable stock file
  // give one each.
  EXPECT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[1], "склад «nothing.txt» для «Пропавший склад» не найден — пополните в «Мои товары»");

  EXPECT_EQ(store->get("greeting_text"), "Привет, $username!\nЧем помочь?");
  EXPECT_EQ(store->get("review_reply_texts"),
            Json({{"4", "Спасибо за четыре!"}, {"5", "Спасибо за пять!\n$order_title"}}));
  Json rules = store->get("autoreplies");
  // The user's own rule stays first and unchanged in number; the imported one is appended with its
  // origin.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[1]["source"], "cardinal");
  Json products = store->local_products();
  ASSERT_EQ(products.size(), 4u);
  EXPECT_EQ(products[0]["stock"], Json({"KEY-1", "KEY-2", "KEY-3"}));
  Json maps = store->get("mappings");
  ASSERT_EQ(maps.size(), 4u);
  // The mapping points to the product by the id the store gave it, so the expected slug is built
  // from the stored product.
  EXPECT_EQ(maps[0], Json({{"pattern", "Ключ Hades II, Steam"},
                           {"product_slug", "local:" + products[0]["id"].get<std::string>()},
                           {"auto", true},
                           {"stock_lots", true}}));
  EXPECT_EQ(maps[1]["auto"], false);
  EXPECT_EQ(store->get("blacklist").size(), 3u);
  EXPECT_EQ(store->accounts().size(), 0u);
  EXPECT_EQ(journal_texts("info").back(), "Перенос настроек: настроек 8, правил 1, товаров 4, правил выдачи 4, ЧС 2");

  // The same folder again: nothing new, every rule and product named as skipped.
  Json again = cardinal_apply(*combine, root.string(), {{"account", true}, {"account_name", "Старый"}});
  EXPECT_EQ(again["autoreplies"], 0);
  EXPECT_EQ(again["products"], 0);
  EXPECT_EQ(again["mappings"], 0);
  EXPECT_EQ(again["blacklist"], 0);
  // Two rules and four products, rules first, which puts the first product at index 2. Blacklist
  // names already present are not listed.
  EXPECT_EQ(again["skipped"].size(), 6u);
  EXPECT_EQ(again["skipped"][2], "товар «Ключ Hades II, Steam» уже есть");
  EXPECT_EQ(store->local_products().size(), 4u);
  EXPECT_EQ(store->get("mappings").size(), 4u);
  ASSERT_EQ(again["account"]["name"], "Старый");
  Json acc = store->accounts();
  ASSERT_EQ(acc.size(), 1u);
  // The key can be read back through the store, but its plain text must not appear in the
  // configuration file on disk.
  EXPECT_EQ(store->account_key(acc[0]["id"].get<std::string>()), "abcdefghijklmnopqrstuvwxyz012345");
  EXPECT_EQ(files::read(dir / "data" / "config.json")->find("abcdefghijklmnopqrstuvwxyz012345"), std::string::npos);
  // Settings are written again on every import, so they still count 8 while the lists add nothing.
  EXPECT_EQ(journal_texts("info").back(),
            "Перенос настроек: настроек 8, правил 0, товаров 0, правил выдачи 0, ЧС 0, аккаунт добавлен");
}

TEST_F(Cardinal, ImportTakesOnlyTheChosenParts) {
  // The rules the store starts with, kept to show that the import leaves them as they were.
  Json rules = store->get("autoreplies");
  Json r = cardinal_apply(*combine, folder().string(),
                          {{"settings", false}, {"autoreplies", false}, {"products", false}, {"blacklist", true}});
  EXPECT_EQ(r["settings"], 0);
  EXPECT_EQ(store->get("greeting_on"), false);
  EXPECT_EQ(store->get("autoreplies"), rules);
  EXPECT_EQ(store->local_products(), Json::array());
  EXPECT_EQ(store->get("blacklist").size(), 3u);
  // A source that is not recognised writes nothing.
  EXPECT_THROW(cardinal_apply(*combine, (dir / "nothing").string(), Json::object()), CardinalError);
  // The one line comes from the first import; the failed one adds no entry.
  EXPECT_EQ(journal_texts("info").size(), 1u);
}

// ---------------------------------------------------------------- real users' files

fs::path realdata() {
  // Without the variable the path is taken from the current directory.
  const char* src = std::getenv("ZF_SOURCE_DIR");
  return fs::path(src ? src : ".") / ".." / "shared" / "realdata";
}

TEST_F(Cardinal, RealConfigurationFoldersImport) {
  // The first main file stands for the whole set: real() below dereferences what it reads without
  // a check, so the other files must be there too.
  if (!fs::exists(realdata() / "cardinal_main_1.cfg")) GTEST_SKIP() << "no real Cardinal files at " << realdata();
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    auto real = [&](const std::string& name) { return *files::read(realdata() / name); };
    std::string idx = std::to_string(n);
    Files files = {{"configs/_main.cfg", real("cardinal_main_" + idx + ".cfg")},
                   {"configs/auto_delivery.cfg", real("cardinal_auto_delivery_" + idx + ".cfg")},
                   {"storage/cache/blacklist.json", real("cardinal_blacklist_1.json")}};
    // Only folders 1 and 2 have a file of replies, which is why the check on replies below has the
    // same condition.
    if (n <= 2) files.push_back({"configs/auto_response.cfg", real("cardinal_auto_response_" + idx + ".cfg")});
    fs::path root = dir / ("real" + idx);
    write_tree(root, files);
    Json p = cardinal_read(root.string());
    EXPECT_EQ(p["golden_key"], "REDACTED");
    EXPECT_EQ(p["blacklist"], Json::array({"Thisss1"}));
    // files[1] must stay the delivery file. Its sections are counted with the INI reader, since
    // each of them has to give one product.
    auto delivery = tools::IniFile::parse(std::get<1>(files[1]));
    ASSERT_TRUE(delivery);
    EXPECT_EQ(p["products"].size(), delivery->sections().size());
    for (auto& prod : p["products"]) {
      EXPECT_FALSE(json::str(prod, "text").empty()) << prod;
      // No stock files were copied.
      if (prod["kind"] == "stock") {
        EXPECT_TRUE(prod["missing"].get<bool>());
      }
    }
    if (n <= 2) {
      EXPECT_GT(p["autoreplies"].size(), 0u);
    }
    EXPECT_TRUE(p["settings"].contains("greeting_on"));

    Json r = cardinal_apply(*combine, root.string(), {{"account", true}});
    // The three rounds share one store, so a later folder may repeat what an earlier one brought;
    // one new product or mapping is enough.
    EXPECT_EQ(r["mappings"].get<size_t>() + r["products"].get<size_t>() > 0, true);
    EXPECT_FALSE(r["account"].is_null());
  }
  // Main file 1 carries a multi-line greeting with emoji and a five-star reply over continuation lines.
  Json s = cardinal_read((dir / "real1").string())["settings"];
  EXPECT_NE(json::str(s, "greeting_text").find("\n"), std::string::npos);
  EXPECT_EQ(s["review_reply_texts"].size(), 1u);
  // The blank line inside the value is kept, hence the two line breaks in a row.
  EXPECT_EQ(s["review_reply_texts"]["5"], "Всегда был рад помочь😊\n\n$order_title");
}

}  // namespace
}  // namespace zf::testing
