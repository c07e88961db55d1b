// The page's texts in English and Japanese: labels, messages, the help, and
// the refusals of the server by their codes, each worded from its
// parameters (`p.label` is the slider's declared name, added by the page).
// An entry is a string or a function of the values it words.
export const texts = {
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
    decodedBy_jpeg: 'decoded by this browser, which may differ from libjpeg-turbo (the editor\'s tools) by a level in a few pixels',
    decodedBy_video: 'decoded by this browser, whose colours may differ slightly from the editor\'s',
    decodedBy_premultiplied: 'this browser has no WebGL here, so the colours of translucent pixels may be off by a '
      + 'few levels (the opaque ones are exact)',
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
      slider_out_of_range: (p) => `${p.label}: ${p.value} is outside ${p.min}..${p.max}`,
      no_such_slider: (p) => `${p.label}: the module declares no such slider`,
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
      clip_needs_more_memory: (p) => `${p.name}: frames of ${p.width}x${p.height} need about ${p.estimate_mib} MiB `
        + `to show, above the page's ${p.limit_mib} MiB; the command line filters it`,
      clip_index_too_large: (p) => `${p.name}: the list of its frames (${p.packets} packets so far) takes more than `
        + `the page's ${p.limit_mib} MiB allow`,
      video_needs_more_memory: (p) => `${p.name}: frames of ${p.width}x${p.height} need about ${p.estimate_mib} MiB `
        + `to filter and encode, above the page's ${p.limit_mib} MiB; the command line filters it`,
      export_failed: (p) => p.detail,
      wrong_host: () => 'this page answers to the address it was started on only',
      other_page: () => 'requests made by other pages are refused',
      wrong_secret: () => 'this is not the address of this run: open the address kestrune-preview printed in the '
        + 'terminal where it runs',
      no_secret: () => 'kestrune-preview was started again (each run has its own secret): open the address it '
        + 'printed in the terminal where it runs',
    },
    noPicture: 'no picture yet: open one with the button or drop it on the page',
    editorValues: 'In the editor',
    editorNote: 'Type these into the filter\'s settings in the video editor for the same result: the sliders first, the box last.',
    ticked: 'ticked', unticked: 'not ticked',
    inBrowser: 'runs in this browser: no picture leaves the computer',
    clipNote: 'Choose a frame to try settings on. To filter the whole clip, use kestrune-preview on the command line or its settings page (--serve).',
    // The help of the page that runs in the browser (kestrune-page.html).
    helpTextInBrowser: `<p>This page runs the filter's own code (the module built for WebAssembly) in this browser: it needs
      no installing and no network, and pictures never leave the computer. Open a picture with the button or drop it
      anywhere on the page. A PNG reaches the filter exactly as stored (no colour management, no premultiplied alpha,
      no scaling), so its result equals the module's in the editor pixel for pixel. A JPEG is decoded by the browser,
      whose decoder may differ from the one the editor and kestrune-preview use (libjpeg-turbo) in a few pixels by a
      level or so; the filter is the same. Photos are shown upright by their orientation.</p>
      <p>Move a slider, type a value into its field (Enter), or use the arrow keys: on the levels sliders
      <kbd>Shift</kbd>+<kbd>←</kbd>/<kbd>→</kbd> moves by exactly one level. With the box ticked, the module moves the
      other channels of the group along, as in the editor. <kbd>Ctrl</kbd>+<kbd>Z</kbd> undoes a setting change,
      <kbd>Ctrl</kbd>+<kbd>Y</kbd> or <kbd>Ctrl</kbd>+<kbd>Shift</kbd>+<kbd>Z</kbd> redoes it.</p>
      <p><b>In the editor</b> lists the nine values and the box to set in the filter's settings window for the same
      result.</p>
      <p>A video opens as a clip to choose a frame: drag the timeline or step with <kbd>←</kbd>/<kbd>→</kbd>; the frame
      shown is the picture the settings are tried on. The browser decodes the clip, so its colours may differ slightly
      from the editor's. Exporting a whole clip stays with kestrune-preview (on the command line, or its settings page
      with <code>--serve</code>).</p>
      <p>Drag the white line on the picture to compare the original (left) with the result (right). <b>Fit</b> shows
      the whole picture; <b>100%</b> one picture pixel per screen pixel (drag beside the line to pan). The curves show
      the output level (up) for every input level (across). Presets are kept in this browser.</p>`,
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
    decodedBy_jpeg: 'このブラウザーでデコード: libjpeg-turbo とは数ピクセルで 1 階調ほど異なることがあります',
    decodedBy_video: 'このブラウザーでデコード: 色が編集ソフトとわずかに異なることがあります',
    decodedBy_premultiplied: 'このブラウザーでは WebGL が使えないため、半透明のピクセルの色が数階調ずれることがあります'
      + ' (不透明なピクセルは正確です)',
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
      slider_out_of_range: (p) => `${p.label}: ${p.value} は ${p.min}〜${p.max} の範囲外です`,
      no_such_slider: (p) => `${p.label}: モジュールにこのスライダーはありません`,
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
      clip_needs_more_memory: (p) => `${p.name}: ${p.width} × ${p.height} のフレームの表示には約 ${p.estimate_mib} MiB `
        + `必要で、ページの上限 ${p.limit_mib} MiB を超えています。コマンドラインでは処理できます`,
      clip_index_too_large: (p) => `${p.name}: フレームの一覧 (ここまでで ${p.packets} パケット) が`
        + `ページの上限 ${p.limit_mib} MiB に収まりません`,
      video_needs_more_memory: (p) => `${p.name}: ${p.width} × ${p.height} のフレームの処理と書き出しには約 `
        + `${p.estimate_mib} MiB 必要で、ページの上限 ${p.limit_mib} MiB を超えています。コマンドラインでは処理できます`,
      export_failed: (p) => p.detail,
      wrong_host: () => 'このページは起動したときのアドレスでのみ使えます',
      other_page: () => '他のページからの要求は受け付けません',
      wrong_secret: () => 'このアドレスは今回の起動のものではありません: kestrune-preview を実行している端末に'
        + '表示されたアドレスを開いてください',
      no_secret: () => 'kestrune-preview が起動し直されました (起動のたびに合言葉が変わります): 実行している端末に'
        + '表示されたアドレスを開いてください',
    },
    noPicture: 'まだ画像がありません。ボタンで開くか、ページにドロップしてください',
    editorValues: '編集ソフトでの設定値',
    editorNote: '同じ結果にするには、編集ソフトのフィルター設定にこの値を入力します。スライダーを先に、チェックボックスを最後に設定してください。',
    ticked: 'オン', unticked: 'オフ',
    inBrowser: 'このブラウザーの中で動作: 画像はコンピューターの外に出ません',
    clipNote: '設定を試すフレームを選べます。クリップ全体の書き出しは kestrune-preview (コマンドラインか設定ページ --serve) で行います。',
    helpTextInBrowser: `<p>このページはフィルター自身のコード (WebAssembly 版のモジュール) をこのブラウザーの中で実行します。
      インストールもネットワークも不要で、画像がコンピューターの外に出ることはありません。画像はボタンで開くか、ページの
      どこにでもドロップして開けます。PNG は保存されたとおりの値 (カラーマネジメントなし、乗算済みアルファなし、拡大縮小なし)
      でフィルターに渡るので、結果は編集ソフトでのモジュールの出力と 1 ピクセルも違いません。JPEG はブラウザーがデコードする
      ため、編集ソフトや kestrune-preview が使うデコーダー (libjpeg-turbo) とは数ピクセルで 1 階調ほど異なることがあります
      (フィルターは同じです)。写真は向きの情報どおりに正しい向きで表示されます。</p>
      <p>スライダーを動かすか、数値欄に値を入力して Enter、または矢印キーで調整します。階調スライダーでは
      <kbd>Shift</kbd>+<kbd>←</kbd>/<kbd>→</kbd> でちょうど 1 階調ずつ動きます。チェックボックスがオンのときは、編集ソフトと
      同じく同じグループの他のチャンネルもモジュールが連動させます。<kbd>Ctrl</kbd>+<kbd>Z</kbd> で元に戻し、
      <kbd>Ctrl</kbd>+<kbd>Y</kbd> または <kbd>Ctrl</kbd>+<kbd>Shift</kbd>+<kbd>Z</kbd> でやり直します。</p>
      <p><b>編集ソフトでの設定値</b>には、同じ結果にするためにフィルターの設定画面で合わせる 9 個の値とチェックボックスが
      出ます。</p>
      <p>動画はクリップとして開き、フレームを選べます。タイムラインをドラッグするか <kbd>←</kbd>/<kbd>→</kbd> で移動すると、
      表示中のフレームが設定を試す画像になります。クリップはブラウザーがデコードするため、色が編集ソフトとわずかに異なる
      ことがあります。クリップ全体の書き出しは kestrune-preview (コマンドライン、または <code>--serve</code> の設定ページ)
      で行います。</p>
      <p>画像上の白い線をドラッグすると、左側に元画像、右側に適用後を比較できます。<b>全体表示</b>は画像全体を、
      <b>等倍</b>は画像の 1 ピクセルを画面の 1 ピクセルで表示します (線以外の場所のドラッグでスクロール)。カーブは各
      チャンネルの入力レベル (横) に対する出力レベル (縦) です。プリセットはこのブラウザーに保存されます。</p>`,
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
