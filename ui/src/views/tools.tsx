// Tools: price dumping, packs, the Telegram remote, backups and the FunPay Cardinal import, updates — one file each.
export { Backup } from './tools/backup';
export { Dumping, dumpingPreviewText } from './tools/dumping';
export { Packs } from './tools/packs';
export { PULT_SETTINGS, Remote } from './tools/remote';
export { Update } from './tools/update';
