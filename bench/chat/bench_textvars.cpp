// render + split_entities on typical seller texts: a greeting, a keyword reply, a delivery text with order
// variables, pauses and a picture, and a long text with many variables.
#include <benchmark/benchmark.h>

#include "engine/textvars.h"

using namespace zf;

namespace {

// Fills a fixed set of template variables once and times the text code on the sample templates
// with them. The set is a function-local static built on the first call, and each benchmark makes
// that call before its timed loop, so building it is not measured. One benchmark renders and
// splits in every round, the other renders once and repeats only the split; the gap between them
// on the same text is roughly the cost of rendering.
const Json& values() {
  static const Json v = [] {
    Json m = textvars::message_vars("Покупатель_42", "123456789", "Здравствуйте! Ключ Hades II в наличии?");
    Json o = textvars::order_vars({{"id", "ABCD1234"}, {"title", "Ключ Hades II"}, {"buyer", "Покупатель_42"},
                                   {"price", 899.9}, {"currency", "₽"}},
                                  {{"server", "Europe"}, {"fields", {{"nick", "Hero"}}}}, "https://funpay.com");
    // Order variables go in after the message ones and replace those of the same name.
    for (auto& [k, x] : o.items()) m[k] = x;
    m["status"] = "На связи до 23:00";
    m["signature"] = "С уважением, магазин KeyShop";
    m["last_seen"] = "5 мин назад";
    m["viewing"] = "Ключ Hades II";
    return m;
  }();
  return v;
}

// The benchmarks pick texts by position. Neighbouring literals without a comma join into one text,
// so a lost or added comma shifts the indexes.
const char* const TEXTS[] = {
    "Здравствуйте, $username! Я на связи — если вопрос по лоту, пишите прямо здесь, отвечу быстро.",
    "Да, {lot} в наличии — можно оформлять заказ. Сейчас {time}, выдача за пару минут.",
    "Спасибо за покупку, $username! Заказ $order_id ($order_title, $price) оплачен.$new$sleep=2"
    "Ваш ключ: XXXXX-XXXXX-XXXXX$new$photo=howto.png $sleep=1.5 Инструкция выше. Подтвердите заказ: "
    "$order_link$new$signature",
    "Заказ $order_id от $date_text: $order_desc_and_params. Количество: $amount, сумма: $price. "
    "Покупатель {buyer} ($chat_name, чат $chat_id) пишет: «$message_text». Статус продавца: $status, был "
    "$last_seen. Смотрит: $viewing. Игра: $game, раздел: $category_fullname. {unknown} $unknown_var "
    "$Capital. Время: $full_time, $full_date_text.",
};

void BM_render_split(benchmark::State& state) {
  const char* text = TEXTS[state.range(0)];
  const Json& v = values();
  size_t bytes = 0;
  for (auto _ : state) {
    auto parts = textvars::split_entities(textvars::render(text, v, 1.7e9));
    benchmark::DoNotOptimize(parts);
    // Counts the template's UTF-8 bytes, not the rendered output's, so throughput is per byte of
    // input.
    bytes += std::char_traits<char>::length(text);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// DenseRange includes both ends: 0, 1, 2 and 3, one run for each text.
BENCHMARK(BM_render_split)->DenseRange(0, 3)->ArgName("text");

void BM_split_only(benchmark::State& state) {
  // Text 2 is the one with $new, $sleep and $photo, so the split has real work to do.
  std::string text = textvars::render(TEXTS[2], values(), 1.7e9);
  for (auto _ : state) benchmark::DoNotOptimize(textvars::split_entities(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_split_only);

}  // namespace

BENCHMARK_MAIN();
