// Writing into a buyer's chat by hand, with text variables, templates and pictures.
import { useState } from 'preact/hooks';
import { del, getToken, post, upload } from '../api';
import { Json, pictureUrl } from '../logic';
import { useModel } from '../store';
import { Act, Empty, Field, Toggle, toast } from '../ui';
import { useVars } from './rules';
import { AccountPicker } from './lots';

export function Chat(props: { arg?: Json }) {
  const { state } = useModel();
  const a = props.arg ?? {};
  const [account, setAccount] = useState<string>(a.account ?? '');
  const [node, setNode] = useState<string>(a.node ?? '');
  const [orderId, setOrderId] = useState('');
  const [buyer, setBuyer] = useState<string>(a.buyer ?? '');
  const [text, setText] = useState('');
  const [byOrder, setByOrder] = useState(false);
  const { vars, images, reload } = useVars();
  const templates: Json[] = state?.settings?.templates ?? [];
  const insert = (s: string) => setText((t) => (t && !t.endsWith(' ') && !t.endsWith('\n') ? t + ' ' : t) + s);
  if (!(state?.combine?.accounts ?? []).length)
    return (
      <div class="view">
        <h2>Чат</h2>
        <Empty>Запустите аккаунт — писать в чаты можно только от работающего аккаунта.</Empty>
      </div>
    );
  return (
    <div class="view chat">
      <h2>Написать покупателю</h2>
      <div class="cols">
        <div class="col grow">
          <div class="row wrap">
            <Field label="Аккаунт">
              <AccountPicker value={account} onChange={setAccount} running />
            </Field>
            <Toggle checked={byOrder} onChange={setByOrder} label="по номеру заказа" />
            {byOrder ? (
              <Field label="Заказ">
                <input value={orderId} placeholder="ABCD1234" onInput={(e) => setOrderId((e.target as HTMLInputElement).value)} />
              </Field>
            ) : (
              <Field label="Чат (node)">
                <input value={node} placeholder="номер чата" onInput={(e) => setNode((e.target as HTMLInputElement).value)} data-testid="chat-node" />
              </Field>
            )}
            <Field label="Покупатель">
              <input value={buyer} onInput={(e) => setBuyer((e.target as HTMLInputElement).value)} data-testid="chat-buyer" />
            </Field>
          </div>
          <Field label="Сообщение" hint="$sleep=2 — пауза, $photo=имя.png — картинка, $new — новое сообщение">
            <textarea rows={7} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} data-testid="chat-text" />
          </Field>
          {templates.length > 0 && (
            <div class="row wrap">
              {templates.map((t, i) => (
                <button key={i} class="btn ghost" onClick={() => setText(t.text)}>
                  {t.title || `шаблон ${i + 1}`}
                </button>
              ))}
            </div>
          )}
          <Act
            kind="primary"
            disabled={!text.trim()}
            run={async () => {
              const r = await post('/api/chat/send', {
                account,
                node: byOrder ? '' : node.trim(),
                text,
                buyer,
                ...(byOrder && orderId ? { order: { id: orderId.trim() } } : {}),
              });
              if (!r.ok) throw new Error('Сообщение не ушло — FunPay его не принял');
              setText('');
              toast('Отправлено');
            }}
            testid="chat-send"
          >
            Отправить
          </Act>
        </div>
        <div class="col side">
          <h4>Переменные</h4>
          <div class="vars">
            {vars.map((v) => (
              <button key={v.var} class="var" title={v.desc} onClick={() => insert(v.var)}>
                <code>{v.var}</code> <span class="muted small">{v.desc}</span>
              </button>
            ))}
          </div>
          <h4>Картинки</h4>
          <input
            type="file"
            accept=".png,.jpg,.jpeg,.webp,.gif"
            onChange={async (e) => {
              const f = (e.target as HTMLInputElement).files?.[0];
              if (!f) return;
              try {
                const r = await upload('/api/images', f);
                toast(`Картинка сохранена: ${r.name}`);
                await reload();
              } catch (x: any) {
                toast(x.message, true);
              }
            }}
          />
          {images.map((im) => (
            <div key={im.name} class="row small" data-testid="picture">
              <img class="thumb" src={pictureUrl(im.name, getToken())} alt="" loading="lazy" />
              <button class="var grow ellipsis" title={`вставить $photo=${im.name}`} onClick={() => insert(`$photo=${im.name}`)}>
                {im.name}
              </button>
              <Act run={() => del(`/api/images/${encodeURIComponent(im.name)}`).then(reload)} kind="ghost">
                ✕
              </Act>
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
