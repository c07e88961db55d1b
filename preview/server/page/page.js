// The settings page of kestrune-preview. Its controls are built from the
// module's declaration (/api/declaration): each slider's name as declared,
// its range, default, and its place in the layout (group, channel, key).
// Every slider move goes to the server, which moves the slider in the
// module's record and answers, in one frame (preview/server/page_frame.h),
// with the state (sliders as the module left them, level curves, command
// line) and the filtered picture, which goes on the canvas as it is.
//
// Moves are coalesced: at most one request is in flight, and moves that
// arrive meanwhile collapse into the latest one, so the page never falls
// behind a dragged slider. Undo, redo, presets and the defaults send every
// setting at once (/api/settings).
'use strict';

// Read by the browser test: completed actions, slider-move-to-screen times
// and their parts (ms), faults shown, the actions sent ("index=value",
// "link=true", "settings=v0,...,v8"), upload phases seen, the text copied,
// the name the last download was saved under, the exports started, the
// clip frame whose picture was drawn last.
const page = {
  ready: false, drawn: 0, completed: 0, latencies: [], stages: [], errors: 0, sent: [], uploadPhases: [], copied: '',
  exportsStarted: 0, drawnFrame: null,
};
window.kestrunePage = page;

// --- texts ----------------------------------------------------------------

const texts = {
  en: {
    loading: 'loading…', ready: 'ready', busy: 'busy: trying again…', lost: 'lost: the server does not answer',
    // What a slider of group `group` ("levels", "gamma1", "gamma2") and
    // channel `channel` ("R", "G", "B") does, beside its declared name.
    sliderMeaning: (group, channel) => {
      const colour = {R: 'red', G: 'green', B: 'blue'}[channel];
      const what = {levels: 'levels', gamma1: 'gamma before the levels', gamma2: 'gamma after the levels'}[group];
      return colour && what ? `${colour} ${what}` : '';
    },
    // What the declared checkbox does, beside its name.
    linkMeaning: 'one slider moves R, G and B of its group together',
    failed: 'failed', restarted: 'started again: this tab is an earlier run\'s', language: 'Language', open: 'Open picture or video…', chart: 'Colour chart',
    download: 'Download filtered PNG', fit: 'Fit', actual: '100%', zoom: 'Zoom', before: 'before', after: 'after',
    viewport: 'Picture: drag the line to compare before and after; at 100%, drag elsewhere or use the arrow keys to pan',
    split: 'before/after split', pictureSection: 'Picture', settingsSection: 'Settings', curvesSection: 'Curves and palette',
    undo: 'Undo', redo: 'Redo', reset: 'Reset to defaults', presets: 'Presets', load: 'Load', delete: 'Delete',
    save: 'Save', presetName: 'preset name', exports: 'Same result elsewhere', copy: 'Copy', curves: 'Transfer curves',
    palette: 'Palette', paletteWord: 'palette', help: 'Help', dropHere: 'Drop a picture or video to open it', input: 'input', output: 'output',
    play: 'Play', pause: 'Pause', timeline: 'Timeline: ← and → step one frame', exportClip: 'Export video', cancel: 'Cancel',
    clipPosition: (frame, last, time, duration) => `frame ${frame} / ${last} · ${time} / ${duration}`,
    openedClip: (name, w, h, frames) => `opened ${name} (${w} × ${h}, ${frames} frames)`,
    exporting: (done, total) => total > 0 ? `exporting: frame ${done} of ${total}` : `exporting: frame ${done}`,
    exportStarting: 'export starting…',
    exported: (name) => `exported: ${name}`,
    exportCancelled: 'export cancelled: no file was written',
    exportFailed: (error) => `export failed: ${error}`,
    downloadExport: (name) => `Download ${name}`,
    groups: {levels: 'levels', gamma1: 'gamma1', gamma2: 'gamma2'},
    legend: [['#ff0000', 'red: R'], ['#00ff00', 'green: G'], ['#4d4dff', 'blue: B'], ['#ffff00', 'yellow: R and G coincide'],
      ['#ff4dff', 'magenta: R and B'], ['#4dffff', 'cyan: G and B'], ['#ffffff', 'white: all three coincide']],
    curvesAlt: (s) => `transfer curves: ${s}`,
    paletteSize: (count, levels) => `${count} colours (${levels.join(' × ')})`,
    reaches: (count, levels) => `, of which 8-bit input reaches ${count} (${levels.join(' × ')})`,
    paletteShown: 'the colours 8-bit input reaches:',
    paletteTooMany: (count) => `${count} colours are too many to show one by one: each is one level of R, G and B above.`,
    pictureName: (name, w, h) => `${name}, ${w} × ${h}`,
    chartName: 'colour chart',
    wholeNumber: (name, min, max) => `${name}: must be a whole number from ${min} to ${max}`,
    opened: (name, w, h) => `opened ${name} (${w} × ${h})`,
    tooLarge: (name, mib) => `${name}: larger than ${mib} MiB, the most the page accepts`,
    serverTooLarge: 'the file is larger than the page accepts',
    uploading: (percent, loaded, total) => `uploading ${percent}% (${loaded} of ${total} MB)`,
    decoding: 'decoding…',
    pictureChanged: 'the picture changed meanwhile: reload the page',
    lostMessage: 'the server does not answer: is kestrune-preview still running? Start it again and reload the page.',
    answered: (status) => `the server answered ${status}`,
    copied: (what) => `${what} copied`,
    copyFailed: 'copying failed: select the line and copy it instead',
    presetSaved: (name) => `preset “${name}” saved`,
    presetLoaded: (name) => `preset “${name}” loaded`,
    presetDeleted: (name) => `preset “${name}” deleted`,
    presetNameNeeded: 'give the preset a name first',
    presetUnusable: (name) => `preset “${name}” does not fit this module's sliders`,
    noPresets: '(no presets yet)',
    nothingToUndo: 'nothing to undo', nothingToRedo: 'nothing to redo',
    defaultsRestored: 'settings back at their defaults',
    // The server's refusals, by code, worded from their parameters.
    refusals: {
      slider_out_of_range: (p) => `${sliderLabel(p)}: ${p.value} is outside ${p.min}..${p.max}`,
      no_such_slider: (p) => `${sliderLabel(p)}: the module declares no such slider`,
      bad_slider_move: (p) => `a slider move needs index 0..${p.last_index} and a whole value`,
      bad_checkbox: () => 'the checkbox is 0 or 1',
      bad_settings: (p) => `settings need values=v0,...,v${p.last_index} (whole numbers) and link=0 or 1`,
      busy: () => 'busy: the server is reading other pictures; try again in a moment',
      length_required: () => 'a picture is sent with its length',
      upload_too_large: (p) => `the file is larger than the page accepts (${Math.floor(p.limit / 1048576)} MiB)`,
      incomplete_upload: (p) => `the ${p.what === 'clip' ? 'clip' : 'picture'} did not arrive whole`,
      too_large_for_page: (p) =>
        `${p.name}: ${p.width}x${p.height} is more than the page opens (at most ${p.limit} pixels); the command line filters it`,
      not_a_picture: (p) => `${p.name}: not a PNG or JPEG file`,
      picture_too_large: (p) => `${p.name}: picture claims ${p.width}x${p.height} pixels, above the limit ${p.limit}; --max-pixels raises it`,
      picture_side_too_long: (p) =>
        `${p.name}: picture claims ${p.width}x${p.height} pixels, a side above ${p.limit}, the longest a PNG is written with`,
      unreadable_picture: (p) => `${p.name}: ${p.detail}`,
      unreadable_clip: (p) => `${p.name}: ${p.detail}`,
      out_of_memory: (p) => `${p.name}: not enough memory to open it`,
      no_frame: (p) => `${p.name}: no frame to show`,
      no_private_folder: () => 'cannot make a private folder for clips sent to the page',
      cannot_keep: (p) => `${p.name}: cannot keep it in the private folder`,
      no_room: (p) => `${p.name}: no room to keep it in the private folder`,
      png_unwritable: (p) => `the filtered picture cannot be written as PNG: ${p.detail}`,
      no_clip: () => 'no clip is open',
      frame_out_of_range: (p) => `frame ${p.frame} is outside 0..${p.last}`,
      unreadable_frame: (p) => `frame ${p.frame}: ${p.detail}`,
      bad_seek: () => 'a seek needs a whole frame number',
      bad_playback_frame: (p) => `a playback frame needs a whole frame number, width and height 1..${p.max_side}`,
      export_running: () => 'an export is running: wait for it or cancel it',
      export_names_taken: (p) => `every export name for ${p.name} is taken in ${p.folder}`,
      no_export_running: () => 'no export is running',
      no_export: () => 'no export is done',
      export_gone: (p) => `${p.name}: the export is no longer there`,
      export_failed: (p) => p.detail,
      wrong_host: () => 'this page answers to the address it was started on only',
      other_page: () => 'requests made by other pages are refused',
      wrong_secret: () => 'this is not the address of this run: open the address kestrune-preview printed in the '
        + 'terminal where it runs',
      no_secret: () => 'kestrune-preview was started again (each run has its own secret): open the address it '
        + 'printed in the terminal where it runs',
    },
    helpText: `<p>Move a slider, type a value into its field (Enter), or use the arrow keys: on the levels sliders
      <kbd>Shift</kbd>+<kbd>←</kbd>/<kbd>→</kbd> moves by exactly one level, plain arrows step through a scale that
      gives each level up to 31 its own place. In a number field <kbd>↑</kbd>/<kbd>↓</kbd> change by one,
      <kbd>Shift</kbd> by ten. A drag begun with <kbd>Shift</kbd> held is fine: one value per 4 pixels, so every
      value can be dragged to. With the box ticked, the module moves the other channels of the group along.</p>
      <p><kbd>Ctrl</kbd>+<kbd>Z</kbd> undoes a setting change, <kbd>Ctrl</kbd>+<kbd>Y</kbd> or
      <kbd>Ctrl</kbd>+<kbd>Shift</kbd>+<kbd>Z</kbd> redoes it, wherever the focus is.</p>
      <p>A video opens as a clip: drag the timeline under the picture, or step with the keys: <kbd>←</kbd>/<kbd>→</kbd>
      (or <kbd>,</kbd>/<kbd>.</kbd>) one frame, <kbd>Shift</kbd>+<kbd>←</kbd>/<kbd>→</kbd> or
      <kbd>Page Up</kbd>/<kbd>Page Down</kbd> one second, <kbd>Home</kbd>/<kbd>End</kbd> the first and last frame,
      <kbd>Space</kbd> plays and pauses (the arrows on the timeline or the picture; <kbd>,</kbd>, <kbd>.</kbd> and
      <kbd>Space</kbd> anywhere but a field). The frame shown is filtered at full size with the settings, as a picture
      is; playing shows the filtered clip at a reduced size, skipping frames when the machine cannot keep up, and
      pausing returns to the full-size frame. <b>Export video</b> filters the whole clip with the settings as they
      stand when it starts and writes it beside the clip (or, for a clip sent from the page, in the folder
      kestrune-preview was started in) as <i>name</i>-kestrune, never over a file; then it can be downloaded.</p>
      <p>Open a picture with the button or drop it anywhere on the page. Drag the white line on the picture (or focus
      it and use the arrow keys) to compare the original (left) with the result (right). <b>Fit</b> shows the whole
      picture; <b>100%</b> shows one picture pixel per screen pixel: drag beside the line or use the arrow keys to pan.</p>
      <p>The curves show, for each channel, the output level (up) for every input level (across). Where curves coincide
      their colours add: yellow for R and G, magenta for R and B, cyan for G and B, white for all three.</p>
      <p>Presets are kept in this browser. The four lines under “Same result elsewhere” are whole commands that give the
      current settings to kestrune-preview, to ffmpeg's frei0r filter, to melt and to GStreamer; each runs as pasted
      in the folder kestrune-preview was started in, and sets all ten values, the box cleared, so every slider stands
      as shown.</p>`,
  },
  ja: {
    // The declared names are Japanese already.
    sliderMeaning: () => '', linkMeaning: '',
    loading: '読み込み中…', ready: '準備完了', busy: '処理中: 再試行します…', lost: '接続切れ: サーバーが応答しません',
    failed: 'エラー', restarted: '再起動されました: このタブは前回の起動のものです', language: '言語', open: '画像・動画を開く…', chart: 'カラーチャート',
    download: '適用後の PNG を保存', fit: '全体表示', actual: '等倍 (100%)', zoom: '表示倍率', before: '適用前', after: '適用後',
    viewport: '画像: 線をドラッグして適用前と適用後を比較。等倍表示では線以外の場所のドラッグか矢印キーでスクロール',
    split: '適用前/適用後の境界', pictureSection: '画像', settingsSection: '設定', curvesSection: 'カーブとパレット',
    undo: '元に戻す', redo: 'やり直し', reset: '初期値に戻す', presets: 'プリセット', load: '読み込み', delete: '削除',
    save: '保存', presetName: 'プリセット名', exports: '同じ結果を他のツールで', copy: 'コピー', curves: 'トーンカーブ',
    palette: 'パレット', paletteWord: 'パレット', help: 'ヘルプ', dropHere: '画像・動画をドロップして開く', input: '入力', output: '出力',
    play: '再生', pause: '一時停止', timeline: 'タイムライン: ← と → で 1 フレームずつ移動', exportClip: '動画を書き出す', cancel: '中止',
    clipPosition: (frame, last, time, duration) => `フレーム ${frame} / ${last} · ${time} / ${duration}`,
    openedClip: (name, w, h, frames) => `${name} を開きました (${w} × ${h}、${frames} フレーム)`,
    exporting: (done, total) => total > 0 ? `書き出し中: ${total} フレーム中 ${done}` : `書き出し中: フレーム ${done}`,
    exportStarting: '書き出しを開始しています…',
    exported: (name) => `書き出しました: ${name}`,
    exportCancelled: '書き出しを中止しました。ファイルは作られていません',
    exportFailed: (error) => `書き出しに失敗しました: ${error}`,
    downloadExport: (name) => `${name} を保存`,
    groups: {levels: '階調', gamma1: 'ガンマ1', gamma2: 'ガンマ2'},
    legend: [['#ff0000', '赤: R'], ['#00ff00', '緑: G'], ['#4d4dff', '青: B'], ['#ffff00', '黄: R と G が重なる'],
      ['#ff4dff', 'マゼンタ: R と B'], ['#4dffff', 'シアン: G と B'], ['#ffffff', '白: 3 本すべてが重なる']],
    curvesAlt: (s) => `トーンカーブ: ${s}`,
    paletteSize: (count, levels) => `${count} 色 (${levels.join(' × ')})`,
    reaches: (count, levels) => `、うち 8 ビット入力で出るのは ${count} 色 (${levels.join(' × ')})`,
    paletteShown: '8 ビット入力で出る色:',
    paletteTooMany: (count) => `${count} 色は多すぎて一色ずつは表示できません。各色は上の R・G・B の階調の組み合わせです。`,
    pictureName: (name, w, h) => `${name}、${w} × ${h}`,
    chartName: 'カラーチャート',
    wholeNumber: (name, min, max) => `${name}: ${min} から ${max} までの整数を入力してください`,
    opened: (name, w, h) => `${name} を開きました (${w} × ${h})`,
    tooLarge: (name, mib) => `${name}: ${mib} MiB を超えるファイルは開けません`,
    serverTooLarge: 'ファイルが大きすぎて受け付けられません',
    uploading: (percent, loaded, total) => `アップロード中 ${percent}% (${loaded} / ${total} MB)`,
    decoding: 'デコード中…',
    pictureChanged: '途中で画像が変わりました。ページを再読み込みしてください',
    lostMessage: 'サーバーが応答しません。kestrune-preview が終了していないか確認し、起動し直してからページを再読み込みしてください。',
    answered: (status) => `サーバーのエラー (${status})`,
    copied: (what) => `${what} をコピーしました`,
    copyFailed: 'コピーできませんでした。行を選択してコピーしてください',
    presetSaved: (name) => `プリセット「${name}」を保存しました`,
    presetLoaded: (name) => `プリセット「${name}」を読み込みました`,
    presetDeleted: (name) => `プリセット「${name}」を削除しました`,
    presetNameNeeded: '先にプリセット名を入力してください',
    presetUnusable: (name) => `プリセット「${name}」はこのモジュールのスライダーに合いません`,
    noPresets: '(プリセットはまだありません)',
    nothingToUndo: '元に戻す操作はありません', nothingToRedo: 'やり直す操作はありません',
    defaultsRestored: '設定を初期値に戻しました',
    refusals: {
      slider_out_of_range: (p) => `${sliderLabel(p)}: ${p.value} は ${p.min}〜${p.max} の範囲外です`,
      no_such_slider: (p) => `${sliderLabel(p)}: モジュールにこのスライダーはありません`,
      bad_slider_move: (p) => `スライダーの移動には 0〜${p.last_index} の番号と整数の値が必要です`,
      bad_checkbox: () => 'チェックボックスの値は 0 か 1 です',
      bad_settings: (p) => `設定には values=v0,...,v${p.last_index} (整数) と link=0 または 1 が必要です`,
      busy: () => 'サーバーが他の画像を読み込み中です。少し待ってからやり直してください',
      length_required: () => '画像は長さを付けて送る必要があります',
      upload_too_large: (p) => `ファイルが大きすぎて受け付けられません (${Math.floor(p.limit / 1048576)} MiB まで)`,
      incomplete_upload: (p) => `${p.what === 'clip' ? 'クリップ' : '画像'}が最後まで届きませんでした`,
      too_large_for_page: (p) =>
        `${p.name}: ${p.width} × ${p.height} はページで開ける大きさ (${p.limit} ピクセルまで) を超えています。コマンドラインでは処理できます`,
      not_a_picture: (p) => `${p.name}: PNG でも JPEG でもありません`,
      picture_too_large: (p) =>
        `${p.name}: ${p.width} × ${p.height} ピクセルの画像は上限 ${p.limit} ピクセルを超えています (--max-pixels で上げられます)`,
      picture_side_too_long: (p) =>
        `${p.name}: ${p.width} × ${p.height} ピクセルの画像は、一辺が PNG に書ける最大の ${p.limit} を超えています`,
      unreadable_picture: (p) => `${p.name}: 読み込めません (${p.detail})`,
      unreadable_clip: (p) => `${p.name}: 読み込めません (${p.detail})`,
      out_of_memory: (p) => `${p.name}: 開くためのメモリが足りません`,
      no_frame: (p) => `${p.name}: 表示できるフレームがありません`,
      no_private_folder: () => 'ページから送られたクリップを置く専用フォルダーを作れません',
      cannot_keep: (p) => `${p.name}: 専用フォルダーに保存できません`,
      no_room: (p) => `${p.name}: 専用フォルダーに保存する空き容量がありません`,
      png_unwritable: (p) => `適用後の画像を PNG として書き出せません (${p.detail})`,
      no_clip: () => 'クリップが開かれていません',
      frame_out_of_range: (p) => `フレーム ${p.frame} は 0〜${p.last} の範囲外です`,
      unreadable_frame: (p) => `フレーム ${p.frame} を読み込めません (${p.detail})`,
      bad_seek: () => 'フレーム番号は整数で指定してください',
      bad_playback_frame: (p) => `再生用のフレームには整数のフレーム番号と 1〜${p.max_side} の幅と高さが必要です`,
      export_running: () => '書き出し中です。終わるのを待つか中止してください',
      export_names_taken: (p) => `${p.folder} では ${p.name} の書き出し用の名前がすべて使われています`,
      no_export_running: () => '書き出し中ではありません',
      no_export: () => '書き出しが終わっていません',
      export_gone: (p) => `${p.name}: 書き出したファイルがもうありません`,
      export_failed: (p) => p.detail,
      wrong_host: () => 'このページは起動したときのアドレスでのみ使えます',
      other_page: () => '他のページからの要求は受け付けません',
      wrong_secret: () => 'このアドレスは今回の起動のものではありません: kestrune-preview を実行している端末に'
        + '表示されたアドレスを開いてください',
      no_secret: () => 'kestrune-preview が起動し直されました (起動のたびに合言葉が変わります): 実行している端末に'
        + '表示されたアドレスを開いてください',
    },
    helpText: `<p>スライダーを動かすか、数値欄に値を入力して Enter、または矢印キーで調整します。階調スライダーでは
      <kbd>Shift</kbd>+<kbd>←</kbd>/<kbd>→</kbd> でちょうど 1 階調ずつ、矢印キーだけなら少ない階調ほど細かい目盛りで動きます。
      数値欄では <kbd>↑</kbd>/<kbd>↓</kbd> で 1 ずつ、<kbd>Shift</kbd> 併用で 10 ずつ変わります。
      <kbd>Shift</kbd> を押しながらドラッグすると 4 ピクセルで 1 ずつ細かく動き、どの値にも合わせられます。
      チェックボックスがオンのときは、同じグループの他のチャンネルもモジュールが連動させます。</p>
      <p><kbd>Ctrl</kbd>+<kbd>Z</kbd> で設定の変更を元に戻し、<kbd>Ctrl</kbd>+<kbd>Y</kbd> または
      <kbd>Ctrl</kbd>+<kbd>Shift</kbd>+<kbd>Z</kbd> でやり直します (どこにフォーカスがあっても同じです)。</p>
      <p>動画はクリップとして開きます。画像の下のタイムラインをドラッグするか、キーで移動します: <kbd>←</kbd>/<kbd>→</kbd>
      (または <kbd>,</kbd>/<kbd>.</kbd>) で 1 フレーム、<kbd>Shift</kbd>+<kbd>←</kbd>/<kbd>→</kbd> または
      <kbd>Page Up</kbd>/<kbd>Page Down</kbd> で 1 秒、<kbd>Home</kbd>/<kbd>End</kbd> で最初と最後のフレーム、
      <kbd>Space</kbd> で再生と一時停止 (矢印キーはタイムラインか画像にフォーカスがあるとき。<kbd>,</kbd>、<kbd>.</kbd>、
      <kbd>Space</kbd> は入力欄以外ならどこでも)。表示中のフレームは画像と同じく元のサイズで設定どおりに適用されます。
      再生中は縮小サイズで表示し、間に合わないフレームは飛ばします。一時停止すると元のサイズのフレームに戻ります。
      <b>動画を書き出す</b>は、開始時点の設定でクリップ全体を処理し、クリップと同じフォルダー (ページから送ったクリップは
      kestrune-preview を起動したフォルダー) に「名前-kestrune」として書き出します。既存のファイルは上書きしません。
      終わると保存できます。</p>
      <p>画像はボタンで開くか、ページのどこにでもドロップして開けます。画像上の白い線をドラッグすると (線にフォーカスして
      矢印キーでも)、左側に元画像、右側に適用後を比較できます。<b>全体表示</b>は画像全体を、<b>等倍</b>は画像の 1 ピクセルを
      画面の 1 ピクセルで表示します。等倍では線以外の場所のドラッグか矢印キーでスクロールします。</p>
      <p>カーブは各チャンネルの入力レベル (横) に対する出力レベル (縦) です。重なった部分は色が加算されます: R と G は黄、
      R と B はマゼンタ、G と B はシアン、3 本すべては白。</p>
      <p>プリセットはこのブラウザーに保存されます。「同じ結果を他のツールで」の 4 行は、現在の設定を kestrune-preview、
      ffmpeg の frei0r フィルター、melt、GStreamer に渡す完全なコマンドです。kestrune-preview を起動したフォルダーで
      そのまま貼り付けて実行できます。どれもチェックボックスをオフにして 10 個の値をすべて指定するので、各スライダーは
      表示どおりの値になります。</p>`,
  },
};

const languageKey = 'kestrune-preview.language';
const presetsKey = 'kestrune-preview.presets';
let language = 'en';

// The language: the one chosen on the page (remembered), else the first
// of the browser's languages the page has, else English.
function initialLanguage() {
  const chosen = localStorage.getItem(languageKey);
  if (chosen && texts[chosen]) return chosen;
  for (const tag of navigator.languages || [navigator.language]) {
    const base = String(tag).toLowerCase().split('-')[0];
    if (texts[base]) return base;
  }
  return 'en';
}

function t(key, ...args) {
  const entry = texts[language][key] ?? texts.en[key];
  return typeof entry === 'function' ? entry(...args) : entry;
}

// --- state -----------------------------------------------------------------

let declaration = null;
let state = null; // the server's last answer
let original = null; // ImageData
let filtered = null; // ImageData
let filteredBuffer = null; // {image, bytes, words}: reused from frame to frame
const channelTables = [0, 1, 2, 3].map(() => new Uint32Array(256));
let pictureGeneration = -1;
// Actions waiting: {kind: 'slider', index, value, t0} | {kind: 'link', value}
// | {kind: 'settings', values, link, record} | {kind: 'seek', frame}
const queue = [];
let busy = false;
let serverLost = false;
Object.defineProperty(page, 'pending', {get: () => queue.length + (busy ? 1 : 0)});

const $ = (id) => document.getElementById(id);

// Each slider's controls and its scale of positions.
const controls = []; // {slider, range, number, steps}

// The message shown: kept as its text's key and arguments, so it follows a
// change of language; `source` is the field whose fault it reports, and it
// clears when that fault is fixed.
let message = null;

function showMessage(key, args = [], isError = false, source = null) {
  message = {key, args, isError, source};
  renderMessage();
}

function showError(error, source = null) {
  page.errors++;
  if (error && error.lost) return markLost();
  message = error && error.refusal ? {refusal: error.refusal, isError: true, source}
    : {text: error && error.message ? error.message : String(error), isError: true, source};
  renderMessage();
}

function clearMessage(source) {
  if (message && message.source === source) {
    message = null;
    renderMessage();
  }
}

function renderMessage() {
  const element = $('message');
  if (!message) {
    element.textContent = '';
    element.className = '';
    return;
  }
  element.textContent = message.key ? t(message.key, ...message.args)
    : message.refusal ? wordRefusal(message.refusal) : message.text;
  element.className = message.isError ? 'error' : '';
}

// A refusal of the server ({"error": code, ...parameters, "message"}) in
// the page's language, worded from its code and parameters; a code the page
// does not know keeps the server's English message.
function wordRefusal(refusal) {
  const words = texts[language].refusals[refusal.error] ?? texts.en.refusals[refusal.error];
  return words ? words(refusal) : (refusal.message ?? String(refusal.error));
}

// A slider named in a refusal: its declared name, else its key.
function sliderLabel(params) {
  const slider = declaration && declaration.sliders[params.index];
  return slider ? slider.name : params.slider;
}

function setStatus(kind) {
  $('status').className = kind;
  $('status').dataset.text = kind;
  $('status').textContent = t(kind);
}

// --- requests ----------------------------------------------------------------

// A refusal of the server: its status and, when it sent one, its coded
// refusal (wordRefusal).
class ServerError extends Error {
  constructor(text, status, refusal = null) {
    super(text);
    this.status = status;
    this.refusal = refusal;
  }
}

function lostError() {
  const error = new Error('lost');
  error.lost = true;
  return error;
}

async function send(method, url, body) {
  let response;
  try {
    response = await fetch(url, {method, body, cache: 'no-store'});
  } catch (error) {
    throw lostError();
  }
  await checkResponse(response.status, () => response.json());
  if (serverLost) markFound();
  return response;
}

async function checkResponse(status, json) {
  if (status >= 200 && status < 300) return;
  const body = (await json().catch(() => null)) || {};
  if (typeof body.error === 'string') throw new ServerError(body.message || body.error, status, body);
  // A refusal the connection ended before its answer was read.
  if (status === 413) throw new ServerError(t('serverTooLarge'), status);
  throw new ServerError(t('answered', status), status);
}

async function call(method, url, body) {
  return (await send(method, url, body)).json();
}

function markLost() {
  serverLost = true;
  setStatus('lost');
  message = {key: 'lostMessage', args: [], isError: true, source: 'server'};
  renderMessage();
}

function markFound() {
  serverLost = false;
  setStatus('ready');
  clearMessage('server');
}

// While idle, the page asks the server every two seconds whether it is
// there, so a server that ended shows as lost without waiting for a move.
function watchServer() {
  setInterval(async () => {
    if (busy || !page.ready) return;
    try {
      const response = await fetch('/api/state', {cache: 'no-store'});
      if (serverLost && response.ok) markFound();
      // A server started again on this port: this tab's secret is an
      // earlier run's, which the message explains.
      if (response.status === 403) {
        const body = await response.json().catch(() => ({}));
        if (body.error === 'no_secret' && !(message && message.refusal && message.refusal.error === 'no_secret')) {
          serverLost = true;
          setStatus('restarted');
          message = {refusal: body, isError: true, source: 'server'};
          renderMessage();
        }
      }
    } catch (error) {
      if (!serverLost) markLost();
    }
  }, 2000);
}

// A frame: the state (JSON) and the filtered picture, as channel maps over
// the original, palette indices or RGBA. Returns the state; the picture goes
// to `filtered` and on the canvas.
async function callFrame(method, url) {
  const start = performance.now();
  const buffer = await (await send(method, url)).arrayBuffer();
  const received = performance.now();
  ++answersReceived;
  const words = new DataView(buffer);
  const jsonLength = words.getUint32(0, true);
  const frameState = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, jsonLength)));
  let at = 4 + jsonLength;
  const [width, height, bytesPerPixel, paletteCount] = [0, 1, 2, 3].map((i) => words.getUint32(at + 4 * i, true));
  at += 16;
  showState(frameState);
  let source = 'held'; // where the unfiltered picture came from: held, ahead (a clip's frame) or fetched
  if (original === null) {
    original = await clipOriginalOf(frameState);
    source = original ? 'ahead' : 'fetched';
    original ??= await fetchPicture('/api/original.rgba');
    if (original.generation !== frameState.picture.generation) throw new Error(t('pictureChanged'));
    if (frameState.clip) original.clipKey = clipKey(frameState.clip.id, frameState.clip.frame);
  }
  const out = filteredOfSize(width, height);
  if (bytesPerPixel === 4) {
    out.bytes.set(new Uint8Array(buffer, at, width * height * 4));
  } else if (bytesPerPixel === 0) {
    // Channel maps over the original: out[c] = map[c][original[c]], a
    // pixel at a time as one 32-bit word (little-endian: R in the low byte).
    const maps = new Uint8Array(buffer, at, 1024);
    if (drawnAhead && drawnAhead.image === original && drawnAhead.maps.every((v, i) => v === maps[i])) {
      // The step drawn ahead is this very picture.
      drawnAhead = null;
      page.lastFrameKind = bytesPerPixel;
      page.stages.push({answer: received - start, decode: 0, draw: 0, original: source, ahead: true});
      return frameState;
    }
    for (let c = 0; c < 4; ++c) {
      const table = channelTables[c];
      for (let v = 0; v < 256; ++v) table[v] = (maps[256 * c + v] << (8 * c)) >>> 0;
    }
    mapChannels(original.words, out.words, ...channelTables);
  } else {
    const palette = new Uint32Array(buffer, at, paletteCount);
    at += paletteCount * 4;
    const indices = bytesPerPixel === 1 ? new Uint8Array(buffer, at, width * height)
      : new Uint16Array(buffer.slice(at, at + width * height * 2));
    lookUp(palette, indices, out.words);
  }
  page.lastFrameKind = bytesPerPixel;
  const decoded = performance.now();
  drawnAhead = null;
  if (!clipView.playing) { // while playing, the playback frames are shown
    const resized = filtered === null || filtered.width !== out.image.width || filtered.height !== out.image.height;
    filtered = out.image;
    page.drawnFrame = frameState.clip ? frameState.clip.frame : null;
    if (resized) layoutView();
    draw();
  }
  page.stages.push({answer: received - start, decode: decoded - received, draw: performance.now() - decoded,
    original: source});
  return frameState;
}

// The loops over every pixel live in plain functions of their own: V8
// optimises a long loop inside an async function poorly (it runs several
// times slower there than here), and these see only typed arrays.
function mapChannels(from, out, red, green, blue, alpha) {
  const count = out.length;
  for (let i = 0; i < count; ++i) {
    const v = from[i];
    out[i] = red[v & 255] | green[(v >>> 8) & 255] | blue[(v >>> 16) & 255] | alpha[v >>> 24];
  }
}

function lookUp(palette, indices, out) {
  const count = out.length;
  for (let i = 0; i < count; ++i) out[i] = palette[indices[i]];
}

// The filtered picture's ImageData, kept while the size stays, with its
// samples as bytes and as one 32-bit word per pixel.
function filteredOfSize(width, height) {
  if (filteredBuffer === null || filteredBuffer.image.width !== width || filteredBuffer.image.height !== height) {
    const image = new ImageData(width, height);
    filteredBuffer = {image, bytes: image.data, words: new Uint32Array(image.data.buffer, 0, width * height)};
  }
  return filteredBuffer;
}

function nextFrame() {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

async function fetchPicture(url) {
  const response = await send('GET', url);
  const width = Number(response.headers.get('X-Picture-Width'));
  const height = Number(response.headers.get('X-Picture-Height'));
  const pixels = new Uint8ClampedArray(await response.arrayBuffer());
  const image = new ImageData(pixels, width, height);
  image.words = new Uint32Array(pixels.buffer, 0, width * height);
  image.generation = Number(response.headers.get('X-Picture-Generation'));
  image.headers = response.headers;
  return image;
}

// --- sliders -------------------------------------------------------------------

// The group key of a slider ("levels" of "levels R").
const groupKey = (slider) => slider.key.split(' ')[0];

// The values a slider's positions stand for. The levels sliders give each
// value up to 31 a position of its own and then step by 4 from 32, by 8
// from 64, by 16 from 128 (each octave from 32 up in 8 steps), so the low
// levels, where one level more changes the picture most, get most of the
// track; the declared maximum is always a position. Other sliders: one
// position per value.
function sliderSteps(slider) {
  const steps = [];
  if (groupKey(slider) !== 'levels') {
    for (let v = slider.min; v <= slider.max; ++v) steps.push(v);
    return steps;
  }
  for (let v = slider.min; v < slider.max; v += v < 32 ? 1 : 2 ** (Math.floor(Math.log2(v)) - 3)) steps.push(v);
  steps.push(slider.max);
  return steps;
}

// Pixels per value of a fine (Shift-) drag.
const FINE_PIXELS = 4;

// The position showing `value`: the last step not above it.
function positionOf(steps, value) {
  let position = 0;
  while (position + 1 < steps.length && steps[position + 1] <= value) ++position;
  return position;
}

// For the browser test: the position of slider `index` that stands for
// `value`, or -1.
page.positionOf = (index, value) => controls[index].steps.indexOf(value);

function buildControls() {
  $('module-name').textContent = declaration.name;
  const form = $('sliders');
  declaration.sliders.forEach((slider, index) => {
    if (index > 0 && slider.group !== declaration.sliders[index - 1].group) {
      form.appendChild(Object.assign(document.createElement('span'), {className: 'group'}));
    }
    const steps = sliderSteps(slider);
    const label = document.createElement('label');
    label.htmlFor = `slider-${index}`;
    label.append(Object.assign(document.createElement('span'), {className: 'name', textContent: slider.name}),
      Object.assign(document.createElement('span'), {className: 'meaning'}));
    label.title = slider.option;
    const range = Object.assign(document.createElement('input'), {
      type: 'range', id: `slider-${index}`, min: 0, max: steps.length - 1, step: 1,
    });
    Object.assign(range.dataset, {group: slider.group, channel: slider.channel, key: slider.key});
    const number = Object.assign(document.createElement('input'), {
      type: 'number', id: `number-${index}`, min: slider.min, max: slider.max, step: 1, required: true,
    });
    number.setAttribute('inputmode', 'numeric');
    number.setAttribute('aria-label', slider.name);
    const control = {slider, range, number, steps, index};
    controls.push(control);
    setControl(control, slider.default);

    range.addEventListener('input', () => {
      const value = steps[Number(range.value)];
      showControlValue(control, value);
      requestMove(index, value, control.drag);
    });
    // The moves of one drag make one step of the settingsHistory. A drag
    // begun with Shift held is fine: the value follows the pointer at one
    // value per FINE_PIXELS pixels from where it began, whatever the
    // track's width and the scale's steps, so every value can be dragged to.
    range.addEventListener('pointerdown', (event) => {
      control.drag = `drag-${++dragCount}`;
      if (!event.shiftKey || event.button !== 0) return;
      event.preventDefault();
      range.focus();
      range.setPointerCapture(event.pointerId);
      control.fine = {x: event.clientX, value: Number(range.dataset.value)};
    });
    range.addEventListener('pointermove', (event) => {
      if (!control.fine) return;
      const value = Math.min(slider.max, Math.max(slider.min,
        control.fine.value + Math.round((event.clientX - control.fine.x) / FINE_PIXELS)));
      if (value === Number(range.dataset.value)) return;
      showControlValue(control, value);
      requestMove(index, value, control.drag);
    });
    const dragEnd = () => { control.drag = undefined; control.fine = undefined; };
    document.addEventListener('pointerup', dragEnd);
    document.addEventListener('pointercancel', dragEnd);
    range.addEventListener('keydown', (event) => {
      // Shift + arrow: exactly one value, whatever the scale's steps.
      const delta = {ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1}[event.key];
      if (!event.shiftKey || delta === undefined) return;
      event.preventDefault();
      moveTo(control, Number(range.dataset.value) + delta);
    });
    number.addEventListener('keydown', (event) => {
      const delta = {ArrowUp: 1, ArrowDown: -1, PageUp: 10, PageDown: -10}[event.key];
      if (event.key === 'Escape') {
        setControl(control, currentValue(index));
        clearMessage(number.id);
        return;
      }
      if (delta === undefined) return;
      event.preventDefault();
      const from = validValue(control, number.value) ?? Number(range.dataset.value);
      moveTo(control, from + delta * (event.shiftKey ? 10 : 1));
    });
    number.addEventListener('input', () => {
      // Typing is checked as it goes; a fixed fault clears its message.
      if (validValue(control, number.value) !== null) {
        number.removeAttribute('aria-invalid');
        clearMessage(number.id);
      }
    });
    number.addEventListener('change', () => {
      const value = validValue(control, number.value);
      if (value === null) {
        number.setAttribute('aria-invalid', 'true');
        showMessage('wholeNumber', [slider.name, slider.min, slider.max], true, number.id);
        return;
      }
      moveTo(control, value);
    });
    form.append(label, range, number);
  });
  renderSliderMeanings();
  $('link').addEventListener('change', () => enqueue({kind: 'link', value: $('link').checked}));
}

// Beside each declared name, what the slider does, where the page's
// language is not the declaration's (English: "R(階調) — red levels").
function renderSliderMeanings() {
  for (const control of controls) {
    const [group, channel] = control.slider.key.split(' ');
    const meaning = t('sliderMeaning', group, channel);
    control.range.parentNode.querySelector(`label[for="${control.range.id}"] .meaning`).textContent =
      meaning ? ` — ${meaning}` : '';
  }
  const linkMeaning = t('linkMeaning');
  $('link-meaning').textContent = linkMeaning ? ` — ${linkMeaning}` : '';
}

// A whole number inside the slider's range typed in `text`, else null.
function validValue(control, text) {
  if (!/^\s*[+-]?\d+\s*$/.test(text)) return null;
  const value = Number(text);
  return value >= control.slider.min && value <= control.slider.max ? value : null;
}

function moveTo(control, value) {
  const clamped = Math.min(control.slider.max, Math.max(control.slider.min, value));
  showControlValue(control, clamped);
  requestMove(control.index, clamped);
}

// The slider and the field at `value`.
function setControl(control, value) {
  showControlValue(control, value);
  control.number.value = value;
  control.number.removeAttribute('aria-invalid');
}

function showControlValue(control, value) {
  control.range.value = positionOf(control.steps, value);
  control.range.dataset.value = value;
  control.range.setAttribute('aria-valuetext', String(value));
  if (document.activeElement !== control.number || validValue(control, control.number.value) !== null) {
    control.number.value = value;
    control.number.removeAttribute('aria-invalid');
    clearMessage(control.number.id);
  }
}

function currentValue(index) {
  return state ? state.sliders[index] : declaration.sliders[index].default;
}

// --- actions ---------------------------------------------------------------

let dragCount = 0;
let changeCount = 0;

// A move of slider `index` to `value`; `source` names the drag it belongs
// to, if any (one history step). The move replaces the waiting move of the
// same slider (the latest wins) and goes to the end of the queue, so moves
// run in the order of their latest values; never past a checkbox change or
// restored settings, which change what a move does.
function requestMove(index, value, source = undefined) {
  // A message about the settings as a whole (defaults, a preset) no longer
  // holds once one moves.
  clearMessage('settings');
  const move = {kind: 'slider', index, value, t0: performance.now(), source: source ?? `change-${++changeCount}`};
  for (let i = queue.length - 1; i >= 0 && queue[i].kind === 'slider'; --i) {
    if (queue[i].index === index) {
      queue.splice(i, 1);
      break;
    }
  }
  queue.push(move);
  pump();
}

function enqueue(action) {
  queue.push(action);
  pump();
}

function actionUrl(action) {
  if (action.kind === 'slider') return `/api/slider?index=${action.index}&value=${action.value}`;
  if (action.kind === 'seek') return `/api/seek?frame=${action.frame}`;
  if (action.kind === 'link') return `/api/link?value=${action.value ? 1 : 0}`;
  return `/api/settings?values=${action.values.join(',')}&link=${action.link ? 1 : 0}`;
}

async function pump() {
  if (busy || queue.length === 0) return;
  busy = true;
  const action = queue.shift();
  page.sent.push(action.kind === 'slider' ? `${action.index}=${action.value}`
    : action.kind === 'link' ? `link=${action.value}` : action.kind === 'seek' ? `seek=${action.frame}`
    : `settings=${action.values.join(',')}`);
  let retry = false;
  // A seek's frame comes unfiltered beside its answer, unless the page
  // fetched it ahead, and is drawn from it as soon as it is there, unless
  // the answer comes first.
  if (action.kind === 'seek' && state && state.clip) {
    clipOriginal(state.clip.id, action.frame);
    drawStepAhead(action.frame).catch(() => {});
  }
  try {
    const answer = await callFrame('POST', actionUrl(action));
    await nextFrame();
    if (action.kind === 'seek' && queue.length === 0) fetchClipAhead();
    if (action.t0 !== undefined) page.latencies.push(performance.now() - action.t0);
    // The curves and palette follow once the picture is up and no move is
    // waiting, so they never hold up the next picture.
    if (queue.length === 0) drawCurvesAndPalette();
    if (action.record !== false) recordHistory(answer, action.source ?? `change-${++changeCount}`);
    if (!serverLost && $('status').className === 'busy') setStatus('ready');
  } catch (error) {
    if (error.status === 503) {
      // The server is busy: the action goes again shortly unless a newer
      // move of the same slider replaced it meanwhile.
      setStatus('busy');
      const replaced = (action.kind === 'slider' && queue.some((a) => a.kind === 'slider' && a.index === action.index)) ||
        (action.kind === 'seek' && queue.some((a) => a.kind === 'seek'));
      if (!replaced) queue.unshift(action);
      retry = true;
    } else {
      showError(error);
      if (state) showState(state); // the controls as the server has them
    }
  } finally {
    page.completed++;
    busy = false;
    if (retry) setTimeout(pump, 150);
    else pump();
  }
}

function showState(next) {
  state = next;
  const waiting = new Set(queue.filter((a) => a.kind === 'slider').map((a) => a.index));
  controls.forEach((control) => {
    if (waiting.has(control.index)) return; // a newer move of this slider is on its way
    showControlValue(control, state.sliders[control.index]);
  });
  if (!queue.some((a) => a.kind === 'link' || a.kind === 'settings')) $('link').checked = state.link;
  showCommand($('command'), state.command);
  renderClip();
  renderStateTexts();
  if (state.picture.generation !== pictureGeneration) {
    pictureGeneration = state.picture.generation;
    // A clip's frame stays at hand for a step back to it.
    if (original && original.clipKey) keepClipOriginal(original.clipKey, Promise.resolve(original));
    original = null;
  }
}

// Texts made from the state in the page's language.
function renderStateTexts() {
  if (!state) return;
  $('settings').textContent = describeSettings();
  const name = state.picture.chart ? t('chartName') : state.picture.name;
  $('picture-name').textContent = t('pictureName', name, state.picture.width, state.picture.height);
  showCommand($('ffmpeg'), state.ffmpeg);
  showCommand($('melt'), state.melt);
  showCommand($('gstreamer'), state.gstreamer);
}

// A command in its box: its text as it is (what Copy copies), broken into
// lines only at its spaces and after each '|', ',' and '/' (<wbr>), so a
// long filter or path wraps between its parts, never inside a number or an
// option (each part is a span that does not wrap: a browser would break
// after a '-' too).
function showCommand(element, command) {
  if (element.textContent === command) return;
  element.replaceChildren();
  command.split(/( +)/).forEach((word, i) => {
    if (i % 2 === 1) return element.append(word);
    for (const part of word.split(/(?<=[|,/])/)) {
      if (!part) continue;
      element.append(Object.assign(document.createElement('span'), {className: 'part', textContent: part}),
        document.createElement('wbr'));
    }
  });
}

function describeSettings() {
  const groups = [];
  declaration.sliders.forEach((slider, index) => {
    const key = groupKey(slider);
    let group = groups.find((g) => g.key === key);
    if (!group) groups.push(group = {key, values: []});
    group.values.push(state.sliders[index]);
  });
  const names = t('groups');
  const parts = groups.map((g) => `${names[g.key] ?? g.key} ${g.values.join(',')}`);
  // The palette as the server counts it (preview/common/settings_text.h).
  const palette = state.palette;
  let text = parts.join('  ');
  text += `  ${t('paletteWord')} ${t('paletteSize', palette.colours, palette.levels)}`;
  if (palette.reached_colours !== palette.colours) {
    text += t('reaches', palette.reached_colours, palette.reached_levels.map((l) => l.length));
  }
  return text;
}

// --- history ---------------------------------------------------------------

// Settings as the server confirmed them: {values, link}. The moves of one
// drag make one step; every other change is a step of its own.
const settingsHistory = {entries: [], at: -1, lastSource: null};

function snapshot(s) {
  return {values: s.sliders.slice(), link: s.link};
}

function sameSettings(a, b) {
  return a.link === b.link && a.values.every((v, i) => v === b.values[i]);
}

function recordHistory(answer, source) {
  const entry = snapshot(answer);
  if (settingsHistory.at >= 0 && sameSettings(entry, settingsHistory.entries[settingsHistory.at])) return;
  const merge = settingsHistory.at > 0 && source === settingsHistory.lastSource && source.startsWith('drag-') &&
    settingsHistory.at === settingsHistory.entries.length - 1;
  if (merge) {
    settingsHistory.entries[settingsHistory.at] = entry;
  } else {
    settingsHistory.entries.length = settingsHistory.at + 1;
    settingsHistory.entries.push(entry);
    settingsHistory.at++;
  }
  settingsHistory.lastSource = source;
  updateHistoryButtons();
}

function updateHistoryButtons() {
  $('undo').disabled = settingsHistory.at <= 0;
  $('redo').disabled = settingsHistory.at >= settingsHistory.entries.length - 1;
}

function restore(entry) {
  // Settings restored replace every move still waiting.
  queue.length = 0;
  enqueue({kind: 'settings', values: entry.values, link: entry.link, record: false});
}

function undo() {
  // A field's text not yet sent goes back to the value it shows.
  controls.forEach((control) => setControl(control, currentValue(control.index)));
  if (settingsHistory.at <= 0) return showMessage('nothingToUndo');
  clearMessage('settings');
  settingsHistory.at--;
  settingsHistory.lastSource = null;
  updateHistoryButtons();
  restore(settingsHistory.entries[settingsHistory.at]);
}

function redo() {
  controls.forEach((control) => setControl(control, currentValue(control.index)));
  if (settingsHistory.at >= settingsHistory.entries.length - 1) return showMessage('nothingToRedo');
  clearMessage('settings');
  settingsHistory.at++;
  settingsHistory.lastSource = null;
  updateHistoryButtons();
  restore(settingsHistory.entries[settingsHistory.at]);
}

function applySettings(values, link) {
  queue.length = 0;
  settingsHistory.lastSource = null;
  enqueue({kind: 'settings', values, link});
}

// --- presets ---------------------------------------------------------------

function loadPresets() {
  try {
    const presets = JSON.parse(localStorage.getItem(presetsKey) || '{}');
    return presets && typeof presets === 'object' ? presets : {};
  } catch (error) {
    return {};
  }
}

function savePresets(presets) {
  localStorage.setItem(presetsKey, JSON.stringify(presets));
  renderPresets();
}

function renderPresets(selected) {
  const list = $('preset-list');
  const names = Object.keys(loadPresets()).sort((a, b) => a.localeCompare(b));
  const keep = selected ?? list.value;
  list.replaceChildren(...(names.length ? names : ['']).map((name) =>
    Object.assign(document.createElement('option'), {value: name, textContent: name || t('noPresets')})));
  if (names.includes(keep)) list.value = keep;
  $('preset-load').disabled = $('preset-delete').disabled = names.length === 0;
}

function presetFits(preset) {
  return preset && Array.isArray(preset.values) && preset.values.length === declaration.sliders.length &&
    preset.values.every((v, i) => Number.isInteger(v) && v >= declaration.sliders[i].min && v <= declaration.sliders[i].max);
}

function bindPresets() {
  $('preset-save').addEventListener('click', () => {
    const name = $('preset-name').value.trim();
    if (!name) return showMessage('presetNameNeeded', [], true, 'preset-name');
    const presets = loadPresets();
    presets[name] = snapshot(state);
    savePresets(presets);
    renderPresets(name);
    showMessage('presetSaved', [name]);
  });
  $('preset-name').addEventListener('input', () => clearMessage('preset-name'));
  $('preset-name').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') $('preset-save').click();
  });
  $('preset-load').addEventListener('click', () => {
    const name = $('preset-list').value;
    const preset = loadPresets()[name];
    if (!presetFits(preset)) return showMessage('presetUnusable', [name], true);
    applySettings(preset.values, Boolean(preset.link));
    showMessage('presetLoaded', [name], false, 'settings');
  });
  $('preset-delete').addEventListener('click', () => {
    const name = $('preset-list').value;
    const presets = loadPresets();
    delete presets[name];
    savePresets(presets);
    showMessage('presetDeleted', [name]);
  });
  renderPresets();
}

// --- curves and palette ------------------------------------------------------

const svgNamespace = 'http://www.w3.org/2000/svg';

function svg(name, attributes, text) {
  const element = document.createElementNS(svgNamespace, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  if (text !== undefined) element.textContent = text;
  return element;
}

// The curves as vector strokes on a 256 x 256 plot (input across, output
// up), so they are sharp at any size and pixel ratio. Each channel is a
// staircase: a step one input level wide at its output, risers between.
// The strokes are added with `screen`, so where curves coincide their
// colours add up: R+G yellow, R+B magenta, G+B cyan, all three white.
function drawCurves() {
  const plot = $('curves');
  const y = (level) => 255.5 - level;
  const parts = [svg('rect', {x: 0, y: 0, width: 256, height: 256, fill: '#000'})];
  for (let v = 0; v <= 256; v += 32) {
    const at = Math.min(v, 256);
    parts.push(svg('path', {d: `M${at} 0V256M0 ${256 - at}H256`, stroke: '#333', 'vector-effect': 'non-scaling-stroke'}));
  }
  const colours = ['#ff0000', '#00ff00', '#4d4dff'];
  const strokes = svg('g', {style: 'isolation: isolate'});
  state.curves.forEach((curve, c) => {
    let d = `M0 ${y(curve[0])}`;
    for (let v = 0; v < 256; ++v) {
      if (v > 0 && curve[v] !== curve[v - 1]) d += `V${y(curve[v])}`;
      d += `H${v + 1}`;
    }
    strokes.appendChild(svg('path', {d, fill: 'none', stroke: colours[c], 'stroke-width': 2,
      'vector-effect': 'non-scaling-stroke', style: 'mix-blend-mode: screen'}));
  });
  parts.push(strokes);
  for (const v of [0, 64, 128, 192, 255]) {
    parts.push(svg('text', {x: v + 0.5, y: 270, 'text-anchor': 'middle', fill: '#aaa', 'font-size': 11}, String(v)));
    parts.push(svg('text', {x: -4, y: y(v) + 4, 'text-anchor': 'end', fill: '#aaa', 'font-size': 11}, String(v)));
  }
  parts.push(svg('text', {x: 256, y: 283, 'text-anchor': 'end', fill: '#ccc', 'font-size': 11}, `${t('input')} →`));
  parts.push(svg('text', {x: -34, y: 256, 'text-anchor': 'start', fill: '#ccc', 'font-size': 11,
    transform: 'rotate(-90 -34 256)'}, `${t('output')} →`));
  plot.replaceChildren(...parts);
  plot.setAttribute('aria-label', t('curvesAlt', describeSettings()));
}

// The curves and the palette of the state, drawn again only when its
// curves or the language changed.
let curvesDrawn = '';
function drawCurvesAndPalette(always = false) {
  const drawn = `${language} ${state.curves.join(';')}`;
  if (drawn === curvesDrawn && !always) return;
  curvesDrawn = drawn;
  drawCurves();
  drawPalette();
}

function renderLegend() {
  $('curves-legend').replaceChildren(...t('legend').map(([colour, text]) => {
    const item = document.createElement('li');
    const swatch = document.createElement('i');
    swatch.style.background = colour;
    item.append(swatch, text);
    return item;
  }));
}

const paletteShownAtMost = 512;

// The colours 8-bit input reaches: each channel's levels, and every colour
// they make when there are few enough to show one by one.
function drawPalette() {
  const levels = state.palette.reached_levels;
  const count = state.palette.reached_colours;
  $('palette-size').textContent = `${t('paletteShown')} ${t('paletteSize', count, levels.map((l) => l.length))}`;
  const swatch = (r, g, b) => {
    const element = document.createElement('span');
    element.className = 'swatch';
    element.style.background = `rgb(${r},${g},${b})`;
    element.title = `${r}, ${g}, ${b}`;
    return element;
  };
  const channelRows = levels.map((values, c) => {
    const row = document.createElement('div');
    const name = Object.assign(document.createElement('b'), {textContent: 'RGB'[c]});
    row.append(name, ...values.map((v) => swatch(c === 0 ? v : 0, c === 1 ? v : 0, c === 2 ? v : 0)));
    return row;
  });
  $('palette-channels').replaceChildren(...channelRows);
  const palette = $('palette');
  if (count > paletteShownAtMost) {
    palette.replaceChildren(Object.assign(document.createElement('p'), {className: 'note', textContent: t('paletteTooMany', count)}));
    return;
  }
  const swatches = [];
  for (const r of levels[0]) for (const g of levels[1]) for (const b of levels[2]) swatches.push(swatch(r, g, b));
  palette.replaceChildren(...swatches);
}

// --- the picture: fit or 100 %, pan, split ---------------------------------

const view = {mode: 'fit', scale: 1, left: 0, top: 0, panX: 0, panY: 0, split: 0.5};

// The most height the picture's box takes: the window less what is above
// the box (header, toolbar) and the name line below it where the picture
// stays in view beside the settings; a share of the window on phones.
function viewHeightLimit() {
  // One column: the picture stays on screen above the settings, so it takes
  // at most 40% of the height.
  if (oneColumn()) return Math.max(120, Math.round(window.innerHeight * 0.4));
  const above = $('viewport').getBoundingClientRect().top + window.scrollY;
  const below = $('picture-name').offsetHeight + $('clip').offsetHeight + 24;
  return Math.max(160, window.innerHeight - above - below - 8);
}

// Whether the page is one column (page.css: below 760 px).
function oneColumn() {
  return !window.matchMedia('(min-width: 760px)').matches;
}

function layoutView() {
  if (!filtered) return;
  const box = $('viewport');
  // One column: the picture section sticks with its toolbar above the top
  // of the screen, so the before/after tags and the picture stay in view.
  $('view').style.top = oneColumn()
    ? `${-Math.round(document.querySelector('#view .tags').getBoundingClientRect().top -
      $('view').getBoundingClientRect().top)}px` : '';
  const canvas = $('picture');
  const width = box.clientWidth;
  const limit = viewHeightLimit();
  const ratio = window.devicePixelRatio || 1;
  const [w, h] = [filtered.width, filtered.height];
  if (view.mode === 'fit') {
    view.scale = Math.min(width / w, limit / h);
    box.style.height = `${Math.ceil(h * view.scale)}px`;
  } else {
    view.scale = 1 / ratio; // one picture pixel per device pixel
    box.style.height = `${Math.min(limit, Math.ceil(h * view.scale))}px`;
  }
  const shownW = w * view.scale;
  const shownH = h * view.scale;
  const boxH = box.clientHeight;
  const clampPan = (pan, shown, room) => shown <= room ? (room - shown) / 2 : Math.min(0, Math.max(room - shown, pan));
  view.left = clampPan(view.panX, shownW, width);
  view.top = clampPan(view.panY, shownH, boxH);
  view.panX = view.left;
  view.panY = view.top;
  Object.assign(canvas.style, {width: `${shownW}px`, height: `${shownH}px`, left: `${view.left}px`, top: `${view.top}px`});
  canvas.classList.toggle('pixels', view.scale * ratio >= 1);
  box.classList.toggle('panning', view.mode !== 'fit');
  $('fit').setAttribute('aria-pressed', String(view.mode === 'fit'));
  $('actual').setAttribute('aria-pressed', String(view.mode !== 'fit'));
  placeSplitLine();
}

function placeSplitLine() {
  if (!filtered) return;
  const x = view.left + view.split * filtered.width * view.scale;
  $('split-line').style.left = `${Math.max(0, Math.min($('viewport').clientWidth, x))}px`;
  const handle = $('split-handle');
  const percent = Math.round(view.split * 100);
  handle.setAttribute('aria-valuenow', String(percent));
  handle.setAttribute('aria-valuetext', `${t('before')} ${percent}% / ${t('after')} ${100 - percent}%`);
}

function setSplit(fraction) {
  view.split = Math.min(1, Math.max(0, fraction));
  placeSplitLine();
  draw();
}
page.setSplit = setSplit;

// The filtered picture, with the original over the left part up to the
// split (0: all filtered, 1: all original).
function draw() {
  if (!filtered) return;
  const canvas = $('picture');
  if (canvas.width !== filtered.width || canvas.height !== filtered.height) {
    canvas.width = filtered.width;
    canvas.height = filtered.height;
  }
  const context = canvas.getContext('2d');
  context.putImageData(filtered, 0, 0);
  const split = Math.round(filtered.width * view.split);
  if (original && split > 0 && !clipView.playing && original.width === filtered.width && original.height === filtered.height) {
    context.putImageData(original, 0, 0, 0, 0, split, original.height);
  }
  page.drawn++;
}

function bindView() {
  const box = $('viewport');
  let drag = null;
  box.addEventListener('pointerdown', (event) => {
    if (!filtered || event.button !== 0) return;
    const rect = box.getBoundingClientRect();
    const lineX = view.left + view.split * filtered.width * view.scale;
    const x = event.clientX - rect.left;
    const onLine = view.mode === 'fit' || Math.abs(x - lineX) <= 16 || event.target === $('split-handle');
    drag = onLine ? {kind: 'split'} : {kind: 'pan', x: event.clientX, y: event.clientY, panX: view.panX, panY: view.panY};
    box.setPointerCapture(event.pointerId);
    if (onLine) setSplit((x - view.left) / (filtered.width * view.scale));
    event.preventDefault();
  });
  box.addEventListener('pointermove', (event) => {
    if (!drag) return;
    if (drag.kind === 'split') {
      const rect = box.getBoundingClientRect();
      setSplit((event.clientX - rect.left - view.left) / (filtered.width * view.scale));
    } else {
      view.panX = drag.panX + event.clientX - drag.x;
      view.panY = drag.panY + event.clientY - drag.y;
      layoutView();
    }
  });
  const end = () => { drag = null; };
  box.addEventListener('pointerup', end);
  box.addEventListener('pointercancel', end);
  $('split-handle').addEventListener('keydown', (event) => {
    const delta = {ArrowLeft: -0.02, ArrowRight: 0.02, Home: -1, End: 1}[event.key];
    if (delta === undefined) return;
    event.preventDefault();
    event.stopPropagation();
    setSplit(view.split + delta * (event.shiftKey ? 0.25 : 1));
  });
  box.addEventListener('keydown', (event) => {
    if (event.target !== box || view.mode === 'fit') return;
    const step = event.shiftKey ? 200 : 40;
    const delta = {ArrowLeft: [step, 0], ArrowRight: [-step, 0], ArrowUp: [0, step], ArrowDown: [0, -step]}[event.key];
    if (!delta) return;
    event.preventDefault();
    view.panX += delta[0];
    view.panY += delta[1];
    layoutView();
  });
  $('fit').addEventListener('click', () => { view.mode = 'fit'; layoutView(); });
  $('actual').addEventListener('click', () => {
    if (view.mode !== 'fit' || !filtered) return;
    // 100 % around the picture's middle.
    view.mode = 'actual';
    const ratio = window.devicePixelRatio || 1;
    view.panX = (box.clientWidth - filtered.width / ratio) / 2;
    view.panY = (viewHeightLimit() - filtered.height / ratio) / 2;
    layoutView();
  });
  // Laid out again when the column's width changes, a frame later: the
  // layout changes the box's height, which must not feed back in the same
  // frame.
  let width = -1;
  new ResizeObserver((entries) => {
    const next = entries[0].contentRect.width;
    if (next === width) return;
    width = next;
    requestAnimationFrame(layoutView);
  }).observe($('view'));
  window.addEventListener('resize', layoutView);
}

// --- opening pictures ------------------------------------------------------------

function showProgress(phase, fraction, text) {
  $('progress').hidden = phase === null;
  if (phase === null) return;
  if (page.uploadPhases[page.uploadPhases.length - 1] !== phase) page.uploadPhases.push(phase);
  const bar = $('progress-bar');
  if (fraction === null) bar.removeAttribute('value');
  else bar.value = fraction;
  $('progress-text').textContent = text;
}

// Sends the file with XMLHttpRequest, whose upload events give the
// progress; once sent, the server decodes it ("decoding") and answers.
function upload(file, route) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('POST', `${route}?name=${encodeURIComponent(file.name)}`);
    request.responseType = 'json';
    const megabytes = (bytes) => (bytes / 1e6).toFixed(1);
    request.upload.addEventListener('progress', (event) => {
      const total = event.lengthComputable ? event.total : file.size;
      showProgress('upload', event.loaded / total, t('uploading', Math.floor(100 * event.loaded / total),
        megabytes(event.loaded), megabytes(total)));
    });
    request.upload.addEventListener('load', () => showProgress('decoding', null, t('decoding')));
    request.addEventListener('error', () => reject(lostError()));
    request.addEventListener('load', () => {
      checkResponse(request.status, async () => request.response || {})
        .then(() => resolve(request.response), reject);
    });
    showProgress('upload', 0, t('uploading', 0, megabytes(0), megabytes(file.size)));
    request.send(file);
  });
}

// The filtered PNG through the page, so that a refusal (a picture the PNG
// writer cannot write, a busy server) is shown as a message instead of
// being saved as the file. The name is the header's filename* (UTF-8), else
// its ASCII filename.
async function download(event) {
  event.preventDefault();
  try {
    const response = await send('GET', $('download').getAttribute('href'));
    const header = response.headers.get('Content-Disposition') || '';
    const utf8 = /filename\*=UTF-8''([^;]+)/i.exec(header);
    const ascii = /filename="([^"]+)"/.exec(header);
    const link = Object.assign(document.createElement('a'), {
      href: URL.createObjectURL(await response.blob()),
      download: utf8 ? decodeURIComponent(utf8[1]) : ascii ? ascii[1] : 'filtered.png',
    });
    page.downloaded = link.download;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  } catch (error) {
    showError(error);
  }
}

async function changePicture(post) {
  try {
    await post();
    showProgress('decoding', null, t('decoding'));
    pause(false);
    const answer = await callFrame('GET', '/api/frame');
    drawCurvesAndPalette();
    const name = answer.picture.chart ? t('chartName') : answer.picture.name;
    if (answer.clip) {
      showMessage('openedClip', [name, answer.picture.width, answer.picture.height, answer.clip.frames], false, 'picture');
    } else {
      showMessage('opened', [name, answer.picture.width, answer.picture.height], false, 'picture');
    }
  } catch (error) {
    showError(error, 'picture');
  } finally {
    showProgress(null);
  }
}

function openFile(file) {
  if (file.size > declaration.upload_limit) {
    showMessage('tooLarge', [file.name, declaration.upload_limit / 1048576], true, 'picture');
    return;
  }
  changePicture(() => upload(file, isVideoFile(file) ? '/api/clip' : '/api/picture'));
}

// A video by its type, or by a video container's name when the browser
// gives no type.
function isVideoFile(file) {
  return file.type.startsWith('video/') ||
    /\.(mp4|m4v|mkv|mov|webm|avi|mpg|mpeg|ts|m2ts|mts|nut|ogv|flv|wmv|3gp)$/i.test(file.name);
}

function bindOpening() {
  $('open').addEventListener('click', () => $('file').click());
  $('file').addEventListener('change', () => {
    if ($('file').files.length > 0) openFile($('file').files[0]);
    $('file').value = '';
  });
  $('chart').addEventListener('click', () => changePicture(() => call('POST', '/api/chart')));
  $('download').addEventListener('click', download);
  // A file dropped anywhere on the page opens.
  let depth = 0;
  const overlay = $('drop-overlay');
  const carriesFiles = (event) => event.dataTransfer && [...event.dataTransfer.types].includes('Files');
  document.addEventListener('dragenter', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    depth++;
    overlay.hidden = false;
  });
  document.addEventListener('dragover', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
  });
  document.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) overlay.hidden = true;
  });
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    depth = 0;
    overlay.hidden = true;
    if (event.dataTransfer && event.dataTransfer.files.length > 0) openFile(event.dataTransfer.files[0]);
  });
}

// --- clips: timeline, steps, playback, export --------------------------------

// The clip's view: the frame last asked for (the timeline shows it), and
// playback. While playing, the page asks for reduced-size filtered frames
// one at a time and shows each at its time from the start of playing,
// skipping the frames whose time has passed; pausing asks for the frame
// shown at full size, which the server makes the picture again.
const clipView = {target: 0, playing: false, run: 0, shown: -1, backwards: false};
const playbackMost = {width: 960, height: 540};
// Playback's frames shown and skipped, and the numbers of those shown in
// the latest run, in order.
page.playback = {shown: 0, skipped: 0, frames: []};

// Unfiltered full-size frames of the clip, fetched before the page steps to
// them (the frame after the one shown, or before it when stepping back),
// beside a seek's answer, or kept from the frame stepped from: so a step
// waits only for the filter's small answer (channel maps over the frame).
// Keyed by the clip's id and the frame's number; a promise of the picture,
// or of null when it could not be fetched.
const clipOriginals = new Map();
const clipOriginalsKept = 4;
const clipKey = (id, frame) => `${id}:${frame}`;
page.clipOriginals = clipOriginals;

function keepClipOriginal(key, promise) {
  clipOriginals.delete(key);
  clipOriginals.set(key, promise);
  while (clipOriginals.size > clipOriginalsKept) clipOriginals.delete(clipOriginals.keys().next().value);
}

// Frame `frame` of the clip `id`, unfiltered: fetched once.
function clipOriginal(id, frame) {
  const key = clipKey(id, frame);
  if (!clipOriginals.has(key)) {
    keepClipOriginal(key, fetchPicture(`/api/clip/original.rgba?frame=${frame}`).then((image) => {
      image.clipId = Number(image.headers.get('X-Clip-Id'));
      image.clipFrame = Number(image.headers.get('X-Clip-Frame'));
      return image.clipId === id && image.clipFrame === frame ? image : null;
    }).catch(() => null));
  }
  return clipOriginals.get(key);
}

// The unfiltered frame a clip's state shows, when the page fetched it
// ahead; null otherwise.
async function clipOriginalOf(frameState) {
  const clip = frameState.clip;
  const key = clip && clipKey(clip.id, clip.frame);
  if (!clip || !clipOriginals.has(key)) return null;
  const image = await clipOriginals.get(key);
  if (!image || image.width !== frameState.picture.width || image.height !== frameState.picture.height) return null;
  image.generation = frameState.picture.generation;
  return image;
}

// A step drawn before the server's answer: the frame fetched ahead through
// the channel maps of the curves the page holds, when the answer before
// was such maps (they held for every pixel of the frame before, with these
// settings) and nothing else waits. The answer, the maps checked on every
// pixel of this frame, then shows its own picture unless it is this one.
let drawnAhead = null; // {image, maps}: the step drawn ahead, until its answer
let answersReceived = 0; // frames answered (callFrame), so a step drawn ahead never follows its answer
async function drawStepAhead(frame) {
  const clip = state && state.clip;
  const key = clip && clipKey(clip.id, frame);
  if (!clip || clipView.playing || page.lastFrameKind !== 0 || queue.length > 0 || !clipOriginals.has(key)) return;
  const answers = answersReceived;
  const image = await clipOriginals.get(key);
  if (!image || image.width !== state.picture.width || image.height !== state.picture.height || queue.length > 0 ||
      answers !== answersReceived || clipView.playing) return;
  const maps = new Uint8Array(1024);
  for (let v = 0; v < 256; ++v) {
    for (let c = 0; c < 3; ++c) maps[256 * c + v] = state.curves[c][v];
    maps[768 + v] = v;
  }
  for (let c = 0; c < 4; ++c) {
    const table = channelTables[c];
    for (let v = 0; v < 256; ++v) table[v] = (maps[256 * c + v] << (8 * c)) >>> 0;
  }
  const out = filteredOfSize(image.width, image.height);
  mapChannels(image.words, out.words, ...channelTables);
  image.clipKey = key;
  if (original && original.clipKey) keepClipOriginal(original.clipKey, Promise.resolve(original));
  original = image;
  filtered = out.image;
  drawnAhead = {image, maps};
  page.drawnFrame = frame;
  draw();
}

// The frame a step from the one shown will reach, fetched while the page
// waits for the key.
function fetchClipAhead() {
  const clip = state && state.clip;
  if (!clip || clipView.playing) return;
  const frame = clip.frame + (clipView.backwards ? -1 : 1);
  if (frame >= 0 && frame < clip.frames) clipOriginal(clip.id, frame);
}

// Seconds as m:ss.mmm.
function clockText(seconds) {
  const whole = Math.max(0, seconds);
  const minutes = Math.floor(whole / 60);
  return `${minutes}:${(whole - minutes * 60).toFixed(3).padStart(6, '0')}`;
}

function renderClip() {
  const clip = state && state.clip;
  $('clip').hidden = !clip;
  if (!clip) return;
  const timeline = $('timeline');
  timeline.max = clip.frames - 1;
  const seeking = queue.some((a) => a.kind === 'seek');
  if (!clipView.playing && !seeking) {
    clipView.target = clip.frame;
    showClipPosition(clip.frame, clip.time);
  }
  $('play').textContent = t(clipView.playing ? 'pause' : 'play');
  $('play').setAttribute('aria-pressed', String(clipView.playing));
}

// The timeline and the frame number and time at `frame` (its time in
// seconds when known; an estimate from the rate otherwise).
function showClipPosition(frame, time) {
  const clip = state.clip;
  const timeline = $('timeline');
  timeline.value = frame;
  const seconds = time ?? (clip.fps > 0 ? frame / clip.fps : 0);
  const text = t('clipPosition', frame, clip.frames - 1, clockText(seconds), clockText(clip.duration));
  timeline.setAttribute('aria-valuetext', text);
  $('clip-position').textContent = text;
}

// A seek to `frame` (clamped to the clip): replaces a seek still waiting.
function requestSeek(frame) {
  if (!state || !state.clip) return;
  const target = Math.min(state.clip.frames - 1, Math.max(0, Math.round(frame)));
  // One frame back makes the next frame fetched ahead the one before.
  if (target !== clipView.target) clipView.backwards = target === clipView.target - 1;
  clipView.target = target;
  showClipPosition(target);
  for (let i = queue.length - 1; i >= 0; --i) if (queue[i].kind === 'seek') queue.splice(i, 1);
  queue.push({kind: 'seek', frame: target, record: false});
  pump();
}
page.seek = requestSeek;

// The step a key makes on the clip, in frames ('home'/'end' for the ends),
// or undefined.
function clipStep(event) {
  const second = Math.max(1, Math.round(state.clip.fps || 10));
  const arrows = {ArrowLeft: -1, ArrowRight: 1, ArrowDown: -1, ArrowUp: 1};
  if (event.key in arrows) return arrows[event.key] * (event.shiftKey ? second : 1);
  return {',': -1, '.': 1, PageUp: second, PageDown: -second, Home: 'home', End: 'end'}[event.key];
}

function stepClip(step) {
  pause(false);
  if (step === 'home') return requestSeek(0);
  if (step === 'end') return requestSeek(state.clip.frames - 1);
  requestSeek(clipView.target + step);
}

function fitsPlayback() {
  const ratio = window.devicePixelRatio || 1;
  const box = $('viewport');
  return {
    width: Math.max(16, Math.min(playbackMost.width, Math.round(box.clientWidth * ratio))),
    height: Math.max(16, Math.min(playbackMost.height, Math.round(viewHeightLimit() * ratio))),
  };
}

// A playback frame: the JSON and the RGBA picture (palette or RGBA; no
// channel maps, which need the original).
async function fetchPlaybackFrame(frame, box) {
  const url = `/api/clip/frame?frame=${frame}&width=${box.width}&height=${box.height}`;
  const buffer = await (await send('GET', url)).arrayBuffer();
  const words = new DataView(buffer);
  const jsonLength = words.getUint32(0, true);
  const json = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, jsonLength)));
  let at = 4 + jsonLength;
  const [width, height, bytesPerPixel, paletteCount] = [0, 1, 2, 3].map((i) => words.getUint32(at + 4 * i, true));
  at += 16;
  const image = new ImageData(width, height);
  if (bytesPerPixel === 4) {
    image.data.set(new Uint8Array(buffer, at, width * height * 4));
  } else {
    const palette = new Uint32Array(buffer.slice(at, at + paletteCount * 4));
    at += paletteCount * 4;
    const indices = bytesPerPixel === 1 ? new Uint8Array(buffer, at, width * height)
      : new Uint16Array(buffer.slice(at, at + width * height * 2));
    lookUp(palette, indices, new Uint32Array(image.data.buffer));
  }
  return {json, image};
}

// The frame after the one on its way is asked for as soon as that one
// arrives, so the server decodes and sends it while the page waits to show
// the one before.
async function play() {
  if (!state || !state.clip || clipView.playing) return;
  const run = ++clipView.run;
  clipView.playing = true;
  renderClip();
  const clip = state.clip;
  const fps = clip.fps > 0 ? clip.fps : 25;
  const last = clip.frames - 1;
  let first = null; // {frame, at}: the first frame shown and when
  const box = fitsPlayback();
  const playing = () => clipView.playing && run === clipView.run;
  const ask = (frame) => {
    const answer = fetchPlaybackFrame(frame, box);
    answer.catch(() => {}); // a frame still on its way when playing stops
    return {frame, answer};
  };
  page.playback.frames = [];
  let asked = ask(clipView.target >= last ? 0 : clipView.target);
  try {
    while (playing() && asked !== null) {
      const frame = asked.frame;
      const {json, image} = await asked.answer;
      if (!playing()) break;
      // The next frame, or the one due now when the page is behind.
      const due = first ? first.frame + Math.floor((performance.now() - first.at) * fps / 1000) : frame;
      const next = Math.min(last, Math.max(frame + 1, due));
      page.playback.skipped += next > frame ? next - frame - 1 : 0;
      asked = frame < last ? ask(next) : null;
      if (first) {
        const wait = first.at + (frame - first.frame) * 1000 / fps - performance.now();
        if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
        if (!playing()) break;
      } else {
        first = {frame, at: performance.now()};
      }
      const resized = filtered === null || filtered.width !== image.width || filtered.height !== image.height;
      filtered = image;
      if (resized) layoutView();
      page.drawnFrame = frame;
      draw();
      clipView.shown = frame;
      clipView.target = frame;
      showClipPosition(frame, json.time);
      page.playback.shown++;
      page.playback.frames.push(frame);
    }
  } catch (error) {
    showError(error);
  }
  if (run === clipView.run) pause();
}

// Ends playback; with `show`, the frame last shown comes at full size.
function pause(show = true) {
  if (!clipView.playing) return;
  clipView.playing = false;
  clipView.run++;
  renderClip();
  if (show && state && state.clip) requestSeek(clipView.shown >= 0 ? clipView.shown : clipView.target);
}

function togglePlay() {
  if (clipView.playing) pause();
  else play();
}

// The export: started with the settings as they stand, watched until it
// ends; when done, its file can be downloaded.
let exportWatch = null;

function showExport(answer) {
  page.exportState = answer;
  const running = answer.status === 'running';
  $('export').disabled = running;
  $('export-cancel').hidden = !running;
  const bar = $('export-bar');
  bar.hidden = !running;
  if (running && answer.expected > 0) bar.value = Math.min(1, answer.frames / answer.expected);
  else bar.removeAttribute('value');
  const link = $('export-download');
  link.hidden = answer.status !== 'done';
  if (answer.status === 'done') {
    link.download = answer.name;
    link.textContent = t('downloadExport', answer.name);
  }
  const text = {
    running: () => answer.frames > 0 ? t('exporting', answer.frames, answer.expected) : t('exportStarting'),
    done: () => t('exported', answer.name),
    cancelled: () => t('exportCancelled'),
    failed: () => t('exportFailed', answer.failure ? wordRefusal(answer.failure) : answer.error),
  }[answer.status];
  $('export-text').textContent = text ? text() : '';
  $('export-text').className = answer.status === 'failed' ? 'error' : '';
  if (running && exportWatch === null) exportWatch = setTimeout(watchExport, 200);
}

async function watchExport() {
  try {
    const answer = await call('GET', '/api/export');
    exportWatch = null;
    showExport(answer);
  } catch (error) {
    exportWatch = null;
    showError(error);
  }
}

async function startExport() {
  try {
    const answer = await call('POST', '/api/export');
    // Counted with the answer shown: every export state after it is this
    // export's.
    page.exportsStarted++;
    showExport(answer);
  } catch (error) {
    showError(error);
  }
}

async function cancelExport() {
  try {
    showExport(await call('POST', '/api/export/cancel'));
  } catch (error) {
    showError(error);
  }
}

function bindClip() {
  const timeline = $('timeline');
  timeline.addEventListener('input', () => {
    pause(false);
    requestSeek(Number(timeline.value));
  });
  timeline.addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const step = clipStep(event);
    if (step === undefined) return;
    event.preventDefault();
    event.stopPropagation();
    stepClip(step);
  });
  // Elsewhere: the arrows on the picture (fit: nothing to pan) and where
  // no control takes them; , . and Space wherever no field takes typing.
  document.addEventListener('keydown', (event) => {
    if (!state || !state.clip || event.ctrlKey || event.metaKey || event.altKey || event.defaultPrevented) return;
    const target = event.target;
    const typing = target instanceof HTMLInputElement || target instanceof HTMLSelectElement ||
      target instanceof HTMLTextAreaElement;
    if (typing) return;
    if (event.key === ' ' && !(target instanceof HTMLButtonElement) && !(target instanceof HTMLAnchorElement)) {
      event.preventDefault();
      togglePlay();
      return;
    }
    const step = clipStep(event);
    if (step === undefined) return;
    const free = target === document.body || target === document.documentElement ||
      (target === $('viewport') && view.mode === 'fit');
    if (!free && event.key !== ',' && event.key !== '.') return;
    event.preventDefault();
    stepClip(step);
  });
  $('play').addEventListener('click', togglePlay);
  $('export').addEventListener('click', startExport);
  $('export-cancel').addEventListener('click', cancelExport);
  $('export-download').addEventListener('click', () => { page.exportDownloaded = $('export-download').download; });
}

// --- copying, keys, language ----------------------------------------------------

async function copyText(text) {
  page.copied = text;
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (error) {
    // Without clipboard permission (or focus): the older way, through a
    // selected text area.
    const area = Object.assign(document.createElement('textarea'), {value: text});
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    const done = document.execCommand('copy');
    area.remove();
    return done;
  }
}

function bindCopying() {
  for (const button of document.querySelectorAll('button.copy')) {
    button.addEventListener('click', async () => {
      const what = button.parentElement.querySelector('.tool').textContent;
      const done = await copyText($(button.dataset.copy).textContent);
      if (done) showMessage('copied', [what]);
      else showMessage('copyFailed', [], true);
      button.focus();
    });
  }
}

// Ctrl+Z, Ctrl+Y and Ctrl+Shift+Z act on the filter's settings wherever
// the focus is (a number field's own text undo would leave the field, the
// slider and the filter apart); only the preset name keeps its text undo.
function bindKeys() {
  document.addEventListener('keydown', (event) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey || event.target === $('preset-name')) return;
    const key = event.key.toLowerCase();
    const isUndo = key === 'z' && !event.shiftKey;
    const isRedo = key === 'y' || (key === 'z' && event.shiftKey);
    if (!isUndo && !isRedo) return;
    event.preventDefault();
    event.stopPropagation();
    if (isUndo) undo();
    else redo();
  }, true);
  $('undo').addEventListener('click', undo);
  $('redo').addEventListener('click', redo);
  $('reset').addEventListener('click', () => {
    applySettings(declaration.sliders.map((s) => s.default), declaration.checkbox.default);
    showMessage('defaultsRestored', [], false, 'settings');
  });
}

function applyLanguage() {
  document.documentElement.lang = language;
  $('language').value = language;
  for (const element of document.querySelectorAll('[data-text]')) element.textContent = t(element.dataset.text);
  for (const element of document.querySelectorAll('[data-label]')) element.setAttribute('aria-label', t(element.dataset.label));
  for (const element of document.querySelectorAll('[data-placeholder]')) element.placeholder = t(element.dataset.placeholder);
  $('help-text').innerHTML = t('helpText');
  renderLegend();
  renderMessage();
  renderSliderMeanings();
  if (declaration) renderPresets();
  if (state) {
    renderClip();
    if (page.exportState) showExport(page.exportState);
    renderStateTexts();
    drawCurvesAndPalette(true);
    placeSplitLine();
  }
  layoutView();
}

function bindLanguage() {
  $('language').addEventListener('change', () => {
    language = $('language').value;
    localStorage.setItem(languageKey, language);
    applyLanguage();
  });
}

async function start() {
  language = initialLanguage();
  applyLanguage();
  bindLanguage();
  try {
    declaration = await call('GET', '/api/declaration');
    buildControls();
    $('link-label').textContent = declaration.checkbox.label;
    bindView();
    bindOpening();
    bindCopying();
    bindKeys();
    bindPresets();
    bindClip();
    const first = await callFrame('GET', '/api/frame');
    if (first.clip) showExport(await call('GET', '/api/export'));
    drawCurvesAndPalette();
    recordHistory(first, 'start');
    page.ready = true;
    setStatus('ready');
    watchServer();
  } catch (error) {
    if (error.lost) markLost();
    else {
      setStatus('failed');
      $('status').textContent = `${t('failed')}: ${error.message}`;
    }
  }
}

start();
