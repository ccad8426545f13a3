// Sales statistics: periods, the daily series chart, balances and loading the full history.
import { useEffect, useRef, useState } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { get, post } from '../api';
import { Json, money, PERIODS, seriesData } from '../logic';
import { Act, Empty, ErrorBox, Loading, toast, useLoad } from '../ui';
import { AccountPicker } from './lots';

export function Stats() {
  const [account, setAccount] = useState('');
  const [days, setDays] = useState(30);
  const { data, error, loading, reload } = useLoad(() => get(`/api/stats?account=${account}&days=${days}`), [account, days]);
  return (
    <div class="view">
      <div class="row between">
        <h2>Статистика</h2>
        <div class="row">
          <AccountPicker value={account} onChange={setAccount} all />
          <select value={days} onChange={(e) => setDays(Number((e.target as HTMLSelectElement).value))}>
            {[7, 30, 90, 365].map((d) => (
              <option key={d} value={d}>
                {d} дней
              </option>
            ))}
          </select>
          <Act
            run={async () => {
              const r = await post('/api/stats/history', account ? { account } : {});
              toast(`История загружена: заказов ${r.orders}`);
              await reload();
            }}
          >
            Загрузить всю историю
          </Act>
        </div>
      </div>
      <ErrorBox text={error} />
      {loading && !data && <Loading what="Считаю продажи…" />}
      {data && !data.periods?.all?.count && (
        <Empty>Продаж пока нет. Они появятся здесь с первым заказом — или нажмите «Загрузить всю историю», чтобы прочитать прошлые продажи с FunPay.</Empty>
      )}
      {data && (
        <>
          <table class="grid">
            <thead>
              <tr>
                <th />
                <th>Заказов</th>
                <th>Сумма</th>
                <th>Комиссия</th>
                <th>Чистыми</th>
                <th>Средний чек</th>
                <th>Возвраты</th>
              </tr>
            </thead>
            <tbody>
              {PERIODS.map(([k, name]) => {
                const p = data.periods?.[k] ?? {};
                return (
                  <tr key={k}>
                    <td>{name}</td>
                    <td>{p.count ?? 0}</td>
                    <td>{money(p.sum)}</td>
                    <td>{money(p.fee)}</td>
                    <td>{money(p.net)}</td>
                    <td>{money(p.avg)}</td>
                    <td>
                      {p.refunds ?? 0} ({money(p.refund_sum)})
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          <Chart series={data.series ?? []} />
          <Balances b={data.balances} />
        </>
      )}
    </div>
  );
}

function Chart(props: { series: Json[] }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!ref.current) return;
    const el = ref.current;
    const plot = new uPlot(
      {
        width: Math.max(300, el.clientWidth),
        height: 220,
        series: [
          {},
          { label: 'Сумма, ₽', stroke: '#8b5cf6', fill: 'rgba(139,92,246,0.15)', width: 2 },
          { label: 'Заказов', stroke: '#22c55e', scale: 'n', width: 1 },
        ],
        axes: [
          { stroke: '#9aa0ac', grid: { stroke: '#1c1f27' } },
          { stroke: '#9aa0ac', grid: { stroke: '#1c1f27' } },
          { side: 1, scale: 'n', stroke: '#9aa0ac', grid: { show: false } },
        ],
        scales: { x: { time: true } },
      },
      seriesData(props.series),
      el,
    );
    return () => plot.destroy();
  }, [props.series]);
  return <div class="card chart" ref={ref} data-testid="stats-chart" />;
}

function Balances(props: { b: Json }) {
  const b = props.b;
  if (!b) return null;
  return (
    <div class="card">
      <h3>Балансы</h3>
      {Object.entries(b.accounts ?? {}).map(([id, a]: [string, any]) => (
        <div key={id} class="row between">
          <span>{a.name}</span>
          <span>
            {money(a.rub)} · {money(a.usd, '$')} · {money(a.eur, '€')}
          </span>
        </div>
      ))}
      <div class="row between">
        <b>Всего в рублях</b>
        <b>
          {money(b.total_rub)} (к выводу {money(b.net_rub)})
        </b>
      </div>
    </div>
  );
}
