// Draws the built-in look's pictures into the folder given as the only argument.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>

#include "gif_writer.h"

namespace {

// The window's geometry; MainWnd.ui places its controls on the same grid.
constexpr int kWinW = 254, kWinH = 528;
// Screen rectangle in window coordinates; window2.png is drawn at this size, and ScreenAt maps
// window rows onto its gradient.
constexpr QRect kScreen(14, 38, 226, 160);
// Top row of the line buttons, used to pick the body colour painted behind them.
constexpr int kLineY = 206;               // line buttons, 40 x 30
constexpr QRect kAnim(184, 112, 48, 48);  // the animation inside the screen

// Colours shared by all pictures: the body and screen gradient ends, glyph colours out of and
// under hover, and lamp and accent colours.
const QColor kBodyTop(0x36, 0x3b, 0x45), kBodyBottom(0x1c, 0x1f, 0x25);
const QColor kScreenTop(0xec, 0xf2, 0xf6), kScreenBottom(0xd2, 0xdc, 0xe4);
const QColor kGlyph(0xd6, 0xdd, 0xe4), kGlyphOver(0xff, 0xff, 0xff);
const QColor kBlue(0x3b, 0x8b, 0xf5), kGreen(0x2e, 0xc2, 0x6a), kRed(0xe5, 0x48, 0x4d),
    kAmber(0xf2, 0xa9, 0x3b), kLampOff(0x5c, 0x63, 0x6d);

// Set by main from the only argument before anything is drawn; Save and SaveGif write into it.
QString out_dir;
// Cleared by any failed write. Drawing goes on, and main returns 1 at the end.
bool ok = true;

// Linear blend per channel in floating point: t 0 gives a, and 1 gives b. The result is always
// opaque. Mix(kLampOff, kBlue, 0.35) moves a little over a third of the way to blue.
QColor Mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t,
                            a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t);
}
// The body gradient's colour at window row y: row 221, the middle of the line buttons, is 221/528
// ≈ 0.42 of the way down.
QColor BodyAt(int y) {
    return Mix(kBodyTop, kBodyBottom, double(y) / kWinH);
}
// The screen gradient's colour at a window row, counted from kScreen's top: row 112 gives (112 −
// 38) / 160 ≈ 0.46.
QColor ScreenAt(int y) {
    return Mix(kScreenTop, kScreenBottom, double(y - kScreen.y()) / kScreen.height());
}

// Premultiplied ARGB canvas, transparent unless a fill is given, so PNGs keep soft antialiased
// edges.
QImage Canvas(int w, int h, const QColor& fill = Qt::transparent) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(fill);
    return img;
}

// Reports a failed write on stderr and clears ok but does not stop, so the other pictures are
// still written.
void Save(const QImage& img, const QString& name) {
    const QString path = QDir(out_dir).filePath(name);
    if (!img.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        ok = false;
    }
}

void SaveGif(const std::vector<GifFrame>& frames, const QString& name) {
    const QString path = QDir(out_dir).filePath(name);
    if (!WriteGif(path, frames)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        ok = false;
    }
}

// Sized in pixels rather than points, so text fits the fixed picture sizes whatever the screen
// resolution.
QFont Font(int px, bool bold) {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

// A telephone handset in a 100 x 100 box, receiver at the top left.
QPainterPath Handset() {
    // A curved spine from receiver to mouthpiece, stroked 15 units wide with round caps, forms the
    // handle.
    QPainterPath spine;
    spine.moveTo(27, 24);
    spine.cubicTo(16, 50, 50, 84, 76, 73);
    QPainterPathStroker stroker;
    stroker.setWidth(15);
    stroker.setCapStyle(Qt::RoundCap);
    QPainterPath shape = stroker.createStroke(spine);
    // One earpiece or mouthpiece: a 34 x 22 rounded rectangle centred on the origin, rotated by
    // angle degrees and moved to (cx, cy).
    auto pad = [](double cx, double cy, double angle) {
        QPainterPath p;
        p.addRoundedRect(QRectF(-17, -11, 34, 22), 9, 9);
        QTransform t;
        t.translate(cx, cy);
        t.rotate(angle);
        return t.map(p);
    };
    // The pads sit on the spine's two ends. Uniting and simplifying leaves one outline, so a
    // single fill paints the whole handset without overlaps.
    shape = shape.united(pad(26, 22, -62)).united(pad(78, 74, -28));
    return shape.simplified();
}

// Maps the 100 x 100 design box onto box, turned angle degrees about its centre; a 22 x 22 box
// scales by 0.22. save and restore leave the caller's painter unchanged.
void DrawHandset(QPainter& p, const QRectF& box, const QColor& color, double angle = 0) {
    p.save();
    p.translate(box.center());
    p.rotate(angle);
    p.scale(box.width() / 100, box.height() / 100);
    p.translate(-50, -50);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(Handset());
    p.restore();
}

// window.png: the rounded body with a faint light rim, the name at the top left and a separator
// line. Corners outside the rounding stay transparent.
void Body() {
    QImage img = Canvas(kWinW, kWinH);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, kWinH);
    g.setColorAt(0, kBodyTop);
    g.setColorAt(1, kBodyBottom);
    p.setBrush(g);
    p.setPen(QPen(QColor(255, 255, 255, 38), 1));
    // The half-pixel offset puts the 1-pixel rim on whole pixels, so it stays sharp.
    p.drawRoundedRect(QRectF(0.5, 0.5, kWinW - 1, kWinH - 1), 20, 20);
    p.setPen(QColor(0xc9, 0xd1, 0xd9));
    p.setFont(Font(12, true));
    p.drawText(QRect(18, 8, 120, 20), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Telvaro"));
    // A hairline between the screen area and the keys.
    p.setPen(QColor(255, 255, 255, 20));
    p.drawLine(24, 276, kWinW - 24, 276);
    p.end();
    Save(img, "window.png");
}

// window2.png at kScreen's size. Its gradient runs over its own 160 rows, matching ScreenAt once
// it is placed at kScreen.
void Screen() {
    QImage img = Canvas(kScreen.width(), kScreen.height());
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, kScreen.height());
    g.setColorAt(0, kScreenTop);
    g.setColorAt(1, kScreenBottom);
    p.setBrush(g);
    p.setPen(QPen(QColor(0x0e, 0x10, 0x14), 1.5));
    // The 0.75 inset keeps the whole 1.5-wide border inside the image.
    p.drawRoundedRect(QRectF(0.75, 0.75, kScreen.width() - 1.5, kScreen.height() - 1.5), 10, 10);
    // Separator above the codec and time row.
    p.setPen(QColor(0x9a, 0xaa, 0xb6));
    // Row 132 of the screen image, which is window row 170.
    p.drawLine(10, 132, kScreen.width() - 10, 132);
    p.end();
    Save(img, "window2.png");
}

// One line button: `lamp` the lamp's colour, `ring` a coloured rim (selected or alerting).
QImage LineButton(int line, const QColor& lamp, const QColor& rim, bool pressed, bool glow) {
    // The canvas starts filled with the body colour at the button's middle row, not transparent.
    // The animated versions go through the opaque GIF writer, and their corners must match
    // window.png.
    QImage img = Canvas(40, 30, BodyAt(kLineY + 15));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, 30);
    g.setColorAt(0, pressed ? QColor(0x2a, 0x2e, 0x35) : QColor(0x4d, 0x54, 0x5f));
    g.setColorAt(1, pressed ? QColor(0x25, 0x28, 0x2e) : QColor(0x3a, 0x3f, 0x48));
    p.setBrush(g);
    // An invalid rim colour means no coloured rim: a thin dark outline replaces the 2-pixel
    // coloured one.
    p.setPen(QPen(rim.isValid() ? rim : QColor(0, 0, 0, 150), rim.isValid() ? 2 : 1));
    p.drawRoundedRect(QRectF(1, 1, 38, 28), 7, 7);
    p.setPen(QColor(0xe6, 0xed, 0xf3));
    p.setFont(Font(14, true));
    p.drawText(QRect(6, 0, 16, 30), Qt::AlignCenter, QString::number(line));
    if (glow) {
        // A soft halo of radius 9, fading from the lamp colour at alpha 150 to nothing, drawn
        // under the 4.2-radius lamp.
        QRadialGradient r(29, 15, 9);
        QColor c = lamp;
        c.setAlpha(150);
        r.setColorAt(0, c);
        r.setColorAt(1, Qt::transparent);
        p.setPen(Qt::NoPen);
        p.setBrush(r);
        p.drawEllipse(QPointF(29, 15), 9, 9);
    }
    p.setPen(QPen(QColor(0, 0, 0, 120), 1));
    p.setBrush(lamp);
    p.drawEllipse(QPointF(29, 15), 4.2, 4.2);
    p.end();
    return img;
}

void LineButtons() {
    for (int l = 1; l <= 5; ++l) {
        const QString base = QStringLiteral("L%1S%2").arg(l);
        struct Still {
            int n;
            QColor lamp, rim;
            bool glow;
        };
        // States 1, 2, 3 and 6 are stills; states 4 and 5 are the GIFs below.
        const Still stills[] = {{1, kLampOff, QColor(), false},
                                {2, kGreen, QColor(), true},
                                {3, kAmber, QColor(), true},
                                {6, kLampOff, kBlue, false}};
        for (const Still& s : stills) {
            Save(LineButton(l, s.lamp, s.rim, false, s.glow), base.arg(s.n) + ".png");
            Save(LineButton(l, s.lamp, s.rim, true, s.glow), base.arg(s.n) + "x.png");
        }
        // Ringing: the lamp flashes green with a green rim; calling: the lamp pulses blue.
        std::vector<GifFrame> ringing, calling;
        // Four frames of 300 ms each. Ringing is on in frames 0 and 2, a 600 ms flash. Calling is
        // full blue with glow in frames 0 and 1 and dim in 2 and 3, a 1.2 s pulse.
        for (int i = 0; i < 4; ++i) {
            const bool on = i % 2 == 0;
            ringing.push_back(
                {LineButton(l, on ? kGreen : kLampOff, on ? kGreen : QColor(), false, on), 300});
            calling.push_back(
                {LineButton(l, Mix(kLampOff, kBlue, i < 2 ? 1.0 : 0.35), QColor(), false, i < 2),
                 300});
        }
        SaveGif(ringing, base.arg(4) + ".gif");
        SaveGif(calling, base.arg(5) + ".gif");
    }
}

// close_ and min_ pictures in off, over and on states, 16 x 16: a red circle with a cross and an
// amber one with a bar.
void WindowButtons() {
    struct Kind {
        const char* name;
        QColor color;
        bool cross;
    };
    for (const Kind& k : {Kind{"close", kRed, true}, Kind{"min", kAmber, false}}) {
        for (const char* state : {"off", "over", "on"}) {
            QImage img = Canvas(16, 16);
            QPainter p(&img);
            p.setRenderHint(QPainter::Antialiasing);
            const bool off = std::string_view(state) == "off";
            const bool on = std::string_view(state) == "on";
            // Off is grey for both kinds; over uses the plain colour and on a darker one.
            QColor fill = off ? QColor(0x5a, 0x60, 0x69) : on ? k.color.darker(130) : k.color;
            p.setPen(QPen(QColor(0, 0, 0, 90), 1));
            p.setBrush(fill);
            p.drawEllipse(QRectF(1, 1, 14, 14));
            p.setPen(QPen(off ? QColor(0x2a, 0x2e, 0x34) : QColor(0x3a, 0x12, 0x10), 1.6,
                          Qt::SolidLine, Qt::RoundCap));
            // Off draws its mark in dark grey; over and on draw it in near-opaque white.
            if (!off) p.setPen(QPen(QColor(255, 255, 255, 230), 1.6, Qt::SolidLine, Qt::RoundCap));
            if (k.cross) {
                p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
                p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
            } else {
                p.drawLine(QPointF(5, 8), QPointF(11, 8));
            }
            p.end();
            Save(img, QStringLiteral("%1_%2.png").arg(k.name, state));
        }
    }
}

// Function-button glyphs, drawn in a 26 x 26 box.
using Glyph = std::function<void(QPainter&, const QColor&)>;

// Draws the same glyph twice, writing name_out.png in kGlyph and name_over.png in kGlyphOver.
void Icon(const QString& name, const Glyph& glyph) {
    for (const bool over : {false, true}) {
        QImage img = Canvas(26, 26);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        glyph(p, over ? kGlyphOver : kGlyph);
        p.end();
        Save(img, name + (over ? "_over.png" : "_out.png"));
    }
}

// Round caps and joins so short strokes end softly; 2 pixels wide unless given.
QPen Stroke(const QColor& c, double w = 2.0) {
    return QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The function keys' glyphs as 26 x 26 pictures, then the white 24 x 24 call-control glyphs.
void FunctionIcons() {
    Icon("adresbook", [](QPainter& p, const QColor& c) {
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawEllipse(QRectF(9, 4, 8, 8));
        QPainterPath body;
        body.moveTo(4, 22);
        body.cubicTo(4, 13, 22, 13, 22, 22);
        body.closeSubpath();
        p.drawPath(body);
    });
    Icon("menu", [](QPainter& p, const QColor& c) {
        p.setPen(Stroke(c, 2.4));
        for (int y : {7, 13, 19}) p.drawLine(5, y, 21, y);
    });
    Icon("lastcalls", [](QPainter& p, const QColor& c) {
        p.setPen(Stroke(c));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(4, 4, 18, 18));
        p.drawLine(QPointF(13, 13), QPointF(13, 8));
        p.drawLine(QPointF(13, 13), QPointF(17, 15));
    });
    // Mute: a microphone; its on picture (shown while muted) is struck through in red.
    const auto microphone = [](QPainter& p, const QColor& c) {
        p.setPen(Stroke(c));
        p.setBrush(c);
        p.drawRoundedRect(QRectF(10, 3, 6, 12), 3, 3);
        p.setBrush(Qt::NoBrush);
        // Angles are in sixteenths of a degree: a start of 180° and a span of 180° draw the lower
        // half, the microphone's cradle.
        p.drawArc(QRectF(6, 7, 14, 12), 180 * 16, 180 * 16);
        p.drawLine(13, 19, 13, 23);
        p.drawLine(9, 23, 17, 23);
    };
    // Mute is drawn here rather than through Icon because its over picture adds a red strike
    // across the microphone.
    for (const bool on : {false, true}) {
        QImage img = Canvas(26, 26);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        microphone(p, on ? kGlyphOver : kGlyph);
        if (on) {
            p.setPen(Stroke(kRed, 3.0));
            p.drawLine(QPointF(4, 4), QPointF(22, 22));
        }
        p.end();
        Save(img, on ? "mute_over.png" : "mute_out.png");
    }
    // A small handset with a red badge at the top right that holds a white stroke and a dot.
    Icon("mc", [](QPainter& p, const QColor& c) {
        DrawHandset(p, QRectF(2, 6, 18, 18), c);
        p.setPen(Qt::NoPen);
        p.setBrush(kRed);
        p.drawEllipse(QRectF(15, 2, 9, 9));
        p.setPen(Stroke(Qt::white, 1.6));
        p.drawLine(QPointF(19.5, 4.2), QPointF(19.5, 7.2));
        p.drawPoint(QPointF(19.5, 9));
    });
    Icon("search", [](QPainter& p, const QColor& c) {
        p.setPen(Stroke(c, 2.2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(4, 4, 12, 12));
        p.drawLine(QPointF(14.5, 14.5), QPointF(21, 21));
    });
    Icon("numbers", [](QPainter& p, const QColor& c) {
        p.setPen(Stroke(c));
        p.drawLine(QPointF(10, 5), QPointF(8, 21));
        p.drawLine(QPointF(17, 5), QPointF(15, 21));
        p.drawLine(QPointF(5, 10), QPointF(21, 10));
        p.drawLine(QPointF(4, 16), QPointF(20, 16));
    });
    // Three linked nodes: the sides of a triangle with a dot at each corner.
    Icon("bonjour", [](QPainter& p, const QColor& c) {
        p.setPen(Stroke(c, 1.6));
        const QPointF a(13, 6), b(6, 19), d(20, 19);
        p.drawLine(a, b);
        p.drawLine(a, d);
        p.drawLine(b, d);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        for (QPointF pt : {a, b, d}) p.drawEllipse(pt, 3.2, 3.2);
    });
    // The call-control keys' glyphs, white on the coloured keys.
    const auto save_white = [](const QString& name, const Glyph& glyph) {
        QImage img = Canvas(24, 24);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        glyph(p, Qt::white);
        p.end();
        Save(img, name + ".png");
    };
    // call and hang_up share the handset; hang_up turns it 135 degrees.
    save_white("call",
               [](QPainter& p, const QColor& c) { DrawHandset(p, QRectF(1, 1, 22, 22), c); });
    save_white("hang_up",
               [](QPainter& p, const QColor& c) { DrawHandset(p, QRectF(1, 1, 22, 22), c, 135); });
    // A backspace key: a five-sided outline pointing left with a cross inside.
    save_white("clear", [](QPainter& p, const QColor& c) {
        QPainterPath key;
        key.moveTo(8, 5);
        key.lineTo(21, 5);
        key.lineTo(21, 19);
        key.lineTo(8, 19);
        key.lineTo(2, 12);
        key.closeSubpath();
        p.setPen(Stroke(c, 1.8));
        p.setBrush(Qt::NoBrush);
        p.drawPath(key);
        p.drawLine(QPointF(11, 9), QPointF(17, 15));
        p.drawLine(QPointF(17, 9), QPointF(11, 15));
    });
}

// A person's head and shoulders filling `box`.
QPainterPath Person(const QRectF& box) {
    // The head is an ellipse spanning 6% to 46% of the box's height. The shoulders are a curve
    // from the bottom corners, 4% in, rising to 52% down and closed along the bottom. Both merge
    // into one outline.
    const double w = box.width(), h = box.height();
    QPainterPath p;
    p.addEllipse(QRectF(box.left() + w * 0.27, box.top() + h * 0.06, w * 0.46, h * 0.40));
    QPainterPath body;
    body.moveTo(box.left() + w * 0.04, box.bottom());
    body.cubicTo(box.left() + w * 0.04, box.top() + h * 0.52, box.right() - w * 0.04,
                 box.top() + h * 0.52, box.right() - w * 0.04, box.bottom());
    body.closeSubpath();
    return p.united(body).simplified();
}

// The contact pictures: "user" (present, blue) and "user_gray" (absent), 24 x 32.
void Users() {
    // Each figure is outlined one shade darker than its gradient's lower colour.
    struct Kind {
        const char* name;
        QColor top, bottom;
    };
    for (const Kind& k : {Kind{"user", QColor(0x4a, 0x97, 0xff), QColor(0x1d, 0x5b, 0xd0)},
                          Kind{"user_gray", QColor(0xc2, 0xc7, 0xcd), QColor(0x8c, 0x93, 0x9b)}}) {
        QImage img = Canvas(24, 32);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        // The gradient spans rows 4 to 30, about the figure's height, so its full range shows.
        QLinearGradient g(0, 4, 0, 30);
        g.setColorAt(0, k.top);
        g.setColorAt(1, k.bottom);
        p.setPen(QPen(k.bottom.darker(130), 1));
        p.setBrush(g);
        p.drawPath(Person(QRectF(1.5, 3.5, 21, 26)));
        p.end();
        Save(img, QString::fromLatin1(k.name) + ".png");
    }
}

// The address book's toolbar pictures, 32 x 32: a person with a coloured badge, and a letter.
void ToolbarImages() {
    // Each badge picture has a grey person at the top left, a 14-pixel badge with a white rim over
    // the lower right, and a white mark on the badge.
    const QColor person(0x5b, 0x6b, 0x7d);
    const auto with_badge = [&](const char* name, const QColor& badge, const Glyph& mark) {
        QImage img = Canvas(32, 32);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(person);
        p.drawPath(Person(QRectF(2, 2, 22, 26)));
        p.setPen(QPen(Qt::white, 1.5));
        p.setBrush(badge);
        p.drawEllipse(QRectF(16.5, 16.5, 14, 14));
        mark(p, Qt::white);
        p.end();
        Save(img, QString::fromLatin1(name) + ".png");
    };
    // The marks are a handset for call, a plus for add, a minus for delete and a slanted stroke
    // with a short base for edit.
    with_badge("user-call", kGreen,
               [](QPainter& p, const QColor& c) { DrawHandset(p, QRectF(18.5, 18.5, 10, 10), c); });
    with_badge("user-add", kGreen, [](QPainter& p, const QColor& c) {
        p.setPen(Stroke(c, 2));
        p.drawLine(QPointF(23.5, 19.5), QPointF(23.5, 27.5));
        p.drawLine(QPointF(19.5, 23.5), QPointF(27.5, 23.5));
    });
    with_badge("user-del", kRed, [](QPainter& p, const QColor& c) {
        p.setPen(Stroke(c, 2));
        p.drawLine(QPointF(19.5, 23.5), QPointF(27.5, 23.5));
    });
    with_badge("user-edit", kAmber, [](QPainter& p, const QColor& c) {
        p.setPen(Stroke(c, 2.2));
        p.drawLine(QPointF(20, 27), QPointF(27, 20));
        p.setPen(Stroke(c, 1.2));
        p.drawLine(QPointF(19.5, 27.5), QPointF(21.5, 27.5));
    });
    // envelope1.png: a pale rectangle whose flap is a V from the top corners to the middle.
    QImage img = Canvas(32, 32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(person.darker(120), 1.5));
    p.setBrush(QColor(0xf4, 0xf6, 0xf8));
    p.drawRoundedRect(QRectF(3.5, 8.5, 25, 17), 2, 2);
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF({QPointF(4, 9.5), QPointF(16, 18.5), QPointF(28, 9.5)}));
    p.end();
    Save(img, "envelope1.png");
}

// The peers window's fallback for the theme's "computer" icon, 32 x 32: a monitor on its stand.
void Computer() {
    // A frame, then a blue gradient display, then a neck and foot in the frame colour.
    QImage img = Canvas(32, 32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor frame(0x4a, 0x52, 0x5e);
    p.setPen(QPen(frame.darker(130), 1));
    p.setBrush(frame);
    p.drawRoundedRect(QRectF(2.5, 4.5, 27, 19), 2, 2);
    QLinearGradient g(0, 6, 0, 22);
    g.setColorAt(0, QColor(0x8f, 0xc4, 0xff));
    g.setColorAt(1, QColor(0x2d, 0x6f, 0xd6));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRect(QRectF(5, 7, 22, 14));
    p.setBrush(frame);
    p.drawRect(QRectF(13.5, 23.5, 5, 3));
    p.drawRoundedRect(QRectF(8.5, 26.5, 15, 3), 1, 1);
    p.end();
    Save(img, "computer.png");
}

// An animation frame's ground: the screen's gradient where the animation stands.
QImage AnimationGround() {
    // GIF frames have no transparency, so each animation frame starts from the screen gradient it
    // will cover; kAnim.bottom() is 159, that is 112 + 48 − 1.
    QImage img = Canvas(kAnim.width(), kAnim.height());
    QPainter p(&img);
    QLinearGradient g(0, 0, 0, kAnim.height());
    g.setColorAt(0, ScreenAt(kAnim.top()));
    g.setColorAt(1, ScreenAt(kAnim.bottom()));
    p.fillRect(img.rect(), g);
    return img;
}

void Animations() {
    // The screen colour at the animation's middle row, 135 by QRect's centre; dots and arcs fade
    // into it.
    const QColor bg = ScreenAt(kAnim.center().y());
    std::vector<GifFrame> loging;
    // loging.gif: twelve dots on a 15-pixel circle around the frame centre, dot 0 at the top. The
    // bright dot steps clockwise, so a full turn takes 12 × 80 = 960 ms.
    for (int i = 0; i < 12; ++i) {
        QImage img = AnimationGround();
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        for (int k = 0; k < 12; ++k) {
            const double a = 2 * std::numbers::pi * k / 12;
            const int age = (i - k + 12) % 12;  // 0: the brightest dot
            // Dots fade over eight steps, and the last four match the background: in frame 3, dot
            // 1 has age 2 and is a quarter faded.
            p.setBrush(Mix(kBlue, bg, std::min(1.0, age / 8.0)));
            p.drawEllipse(QPointF(24 + 15 * std::sin(a), 24 - 15 * std::cos(a)), 3.4, 3.4);
        }
        p.end();
        loging.push_back({img, 80});
    }
    SaveGif(loging, "loging.gif");

    std::vector<GifFrame> ring;
    // ring.gif: eight 120 ms frames that rock the handset to −14, 0, 14, 0 degrees twice.
    const double tilt[] = {-14, 0, 14, 0, -14, 0, 14, 0};
    for (int i = 0; i < 8; ++i) {
        QImage img = AnimationGround();
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        DrawHandset(p, QRectF(6, 14, 28, 28), kGreen.darker(110), tilt[i]);
        // Two quarter arcs run from 3 to 12 o'clock; they swap between full green and 60% faded on
        // every frame.
        p.setPen(Stroke(Mix(kGreen, bg, i % 2 ? 0.6 : 0.0), 2.2));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(18, 8, 20, 20), 0, 90 * 16);
        p.setPen(Stroke(Mix(kGreen, bg, i % 2 ? 0.0 : 0.6), 2.2));
        p.drawArc(QRectF(12, 2, 32, 32), 0, 90 * 16);
        p.end();
        ring.push_back({img, 120});
    }
    SaveGif(ring, "ring.gif");
}

// Drawn in a 256 x 256 design space and scaled, so the 48 px icon uses a factor of 0.1875.
void AppIcon(int size, const QString& name) {
    QImage img = Canvas(size, size);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);
    QLinearGradient g(0, 0, 0, 256);
    g.setColorAt(0, QColor(0x4a, 0x97, 0xff));
    g.setColorAt(1, QColor(0x1d, 0x5b, 0xd0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(12, 12, 232, 232), 52, 52);
    p.drawPath(tile);
    p.setClipPath(tile);
    p.setBrush(QColor(255, 255, 255, 30));
    // The gloss ellipse is clipped to the tile so only its upper part lightens it; clipping is
    // turned off before the handset is drawn.
    p.drawEllipse(QRectF(-40, -150, 336, 290));
    p.setClipping(false);
    DrawHandset(p, QRectF(48, 48, 160, 160), Qt::white);
    p.end();
    Save(img, name);
}

// about.png: the body gradient, a 96 px copy of the app icon without its gloss, and the name with
// a subtitle.
void About() {
    QImage img = Canvas(340, 150);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, 150);
    g.setColorAt(0, kBodyTop);
    g.setColorAt(1, kBodyBottom);
    p.setBrush(g);
    p.setPen(Qt::NoPen);
    p.drawRect(img.rect());
    QImage icon = Canvas(96, 96);
    {
        QPainter ip(&icon);
        ip.setRenderHint(QPainter::Antialiasing);
        ip.scale(96 / 256.0, 96 / 256.0);
        QLinearGradient ig(0, 0, 0, 256);
        ig.setColorAt(0, QColor(0x4a, 0x97, 0xff));
        ig.setColorAt(1, QColor(0x1d, 0x5b, 0xd0));
        ip.setPen(Qt::NoPen);
        ip.setBrush(ig);
        ip.drawRoundedRect(QRectF(12, 12, 232, 232), 52, 52);
        DrawHandset(ip, QRectF(48, 48, 160, 160), Qt::white);
    }
    // (150 − 96) / 2 = 27 centres the icon vertically.
    p.drawImage(24, 27, icon);
    p.setPen(Qt::white);
    p.setFont(Font(32, true));
    p.drawText(QRect(138, 40, 190, 40), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Telvaro"));
    p.setPen(QColor(0xa8, 0xb3, 0xbf));
    p.setFont(Font(13, false));
    p.drawText(QRect(140, 82, 190, 22), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("SIP softphone"));
    p.end();
    Save(img, "about.png");
}

}  // namespace

// The QGuiApplication must exist before fonts are used to draw text. Exit code 2 means wrong
// usage; 1 means the folder could not be made or a picture failed to save.
int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: telvaro-make-images OUTPUT_FOLDER\n");
        return 2;
    }
    out_dir = QString::fromLocal8Bit(argv[1]);
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(out_dir)) return 1;
    Body();
    Screen();
    LineButtons();
    WindowButtons();
    FunctionIcons();
    Users();
    ToolbarImages();
    Computer();
    Animations();
    About();
    AppIcon(256, "telvaro.png");
    AppIcon(48, "telvaro-48.png");
    return ok ? 0 : 1;
}
